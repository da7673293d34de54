/*
 * The ingress hook (PRE_ROUTING, receive softirq): learns LAN hosts from the
 * source address of unicast frames entering through the bridge and counts
 * their bytes in tx_bytes. The packet that makes a host known is not counted.
 */
#include "accounting.h"

using namespace kernel;

struct nf_hook_ops quorvane_pre_ops = {
	.list = {nullptr, nullptr},
	.hook = quorvane_pre_routing,
	.owner = nullptr,
	.pf = NFPROTO_IPV4,
	.hooknum = NF_INET_PRE_ROUTING,
	.priority = INT_MAX,
};

static inline bool quorvane_is_group(const u8 *mac)
{
	return mac[0] & 0x01;
}

/* A host seen for the first time: its record, made under the lock the
 * caller holds, so no host gets two records. Out of line: the counted
 * packet's path does not carry it. */
static void __attribute__((noinline, cold)) quorvane_learn(const struct sk_buff *skb, const u8 *source)
{
	struct quorvane_entry *e = quorvane_add_entry(source, netdev_name(skb_dev(skb)));

	if (!e)
		return;
	e->tx_bytes = 0;
	e->last_tx_jiffies = (u32)jiffies;
}

/* Finding and adding are one step under the lock. */
static inline void quorvane_count_tx(const struct sk_buff *skb, const u8 *source)
{
	quorvane_table_lock lock;
	struct quorvane_entry *e = quorvane_find_entry(source);

	if (!e) {
		quorvane_learn(skb, source);
		return;
	}
	e->tx_bytes += skb_len(skb);
	e->last_tx_jiffies = (u32)jiffies;
}

unsigned int quorvane_pre_routing(unsigned int, struct sk_buff *skb, const struct net_device *in,
				  const struct net_device *, int (*)(struct sk_buff *))
{
	const u8 *eth;

	if (!skb)
		return NF_ACCEPT;
	if (skb_protocol(skb) != cpu_to_be16(ETH_P_IP))
		return NF_ACCEPT;
	if (!in)
		return NF_ACCEPT;
	if (!quorvane_is_bridge(in))
		return NF_ACCEPT;
	if (!skb_mac_header_was_set(skb))
		return NF_ACCEPT;
	eth = skb_mac_header(skb);
	/* Broadcast and multicast frames teach nothing. */
	if (quorvane_is_group(eth))
		return NF_ACCEPT;
	if (quorvane_is_group(eth + ETH_ALEN))
		return NF_ACCEPT;
	quorvane_count_tx(skb, eth + ETH_ALEN);
	return NF_ACCEPT;
}
