/*
 * The ingress hook (PRE_ROUTING, receive softirq) as an old-style hook
 * function, and the learning of a new host (hooks.h has the packet's path).
 */
#include "hooks.h"

using namespace kernel;

struct nf_hook_ops quorvane_pre_ops = {
	.list = {nullptr, nullptr},
	.hook = quorvane_pre_routing,
	.owner = nullptr,
	.pf = NFPROTO_IPV4,
	.hooknum = NF_INET_PRE_ROUTING,
	.priority = INT_MAX,
};

/* A host seen for the first time: its record, under the lock the caller holds. */
void quorvane_learn(const struct sk_buff *skb, const u8 *source)
{
	struct quorvane_entry *e = quorvane_add_entry(source, netdev_name(skb_dev(skb)));

	if (!e)
		return;
	e->tx_bytes = 0;
	e->last_tx_jiffies = (u32)jiffies;
}

unsigned int quorvane_pre_routing(unsigned int, struct sk_buff *skb, const struct net_device *in,
				  const struct net_device *, int (*)(struct sk_buff *))
{
	return quorvane_ingress(skb, in);
}
