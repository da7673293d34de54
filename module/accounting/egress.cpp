/*
 * The egress hook (POST_ROUTING, softirq or the sending process): resolves
 * the destination of packets leaving through the bridge to a MAC address
 * through the ARP table and counts their bytes in rx_bytes of a host the
 * ingress hook already knows. It never creates a record.
 */
#include "accounting.h"

using namespace kernel;

struct nf_hook_ops quorvane_post_ops = {
	.list = {nullptr, nullptr},
	.hook = quorvane_post_routing,
	.owner = nullptr,
	.pf = NFPROTO_IPV4,
	.hooknum = NF_INET_POST_ROUTING,
	.priority = INT_MAX,
};

constexpr size_t QUORVANE_IP_SADDR = 12;
constexpr size_t QUORVANE_IP_DADDR = 16;

/* Four bytes in network order as a host-order number. */
static inline u32 quorvane_ip_host(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3];
}

static inline bool quorvane_mac_is_zero(const u8 *mac)
{
	return (mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) == 0;
}

/*
 * Copies the entry's hardware address, at most ETH_ALEN bytes of it, and
 * drops the reference; only the copy is used afterwards. A softirq may update
 * the address, so it is copied with software interrupts held off.
 */
static inline void quorvane_copy_ha(u8 *buf, struct neighbour *n, const struct net_device *dev)
{
	size_t len = netdev_addr_len(dev);

	if (len > ETH_ALEN)
		len = ETH_ALEN;
	local_bh_disable();
	memcpy(buf, neigh_ha(n), len);
	local_bh_enable();
	neigh_release(n);
}

static inline void quorvane_count_rx(const struct sk_buff *skb, const u8 *mac)
{
	quorvane_table_lock lock;
	struct quorvane_entry *e = quorvane_find_entry(mac);

	if (e) {
		e->rx_bytes += skb_len(skb);
		e->last_rx_jiffies = (u32)jiffies;
	}
}

static void __attribute__((noinline, cold)) quorvane_unresolved(const u8 *iph)
{
	printk("arp not find ...\nip.dest:%lu, ip.src:%lu\n",
	       (unsigned long)quorvane_ip_host(iph + QUORVANE_IP_DADDR),
	       (unsigned long)quorvane_ip_host(iph + QUORVANE_IP_SADDR));
}

unsigned int quorvane_post_routing(unsigned int, struct sk_buff *skb, const struct net_device *,
				   const struct net_device *out, int (*)(struct sk_buff *))
{
	u8 ha[ETH_ALEN] = {0, 0, 0, 0, 0, 0};
	const u8 *iph;
	struct neighbour *n;

	if (!skb)
		return NF_ACCEPT;
	if (skb_protocol(skb) != cpu_to_be16(ETH_P_IP))
		return NF_ACCEPT;
	if (!out)
		return NF_ACCEPT;
	if (!quorvane_is_bridge(out))
		return NF_ACCEPT;
	iph = skb_network_header(skb);
	/* The packet's own destination, not the next hop routing chose. */
	n = neigh_lookup(&arp_tbl, iph + QUORVANE_IP_DADDR, const_cast<struct net_device *>(out));
	if (!n) {
		quorvane_unresolved(iph);
		return NF_ACCEPT;
	}
	quorvane_copy_ha(ha, n, out);
	/* The entry knows no hardware address yet. */
	if (quorvane_mac_is_zero(ha))
		return NF_ACCEPT;
	quorvane_count_rx(skb, ha);
	return NF_ACCEPT;
}
