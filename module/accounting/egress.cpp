/*
 * The egress hook (POST_ROUTING, softirq or the sending process) as an
 * old-style hook function, and the log of a destination the ARP table does
 * not know (hooks.h has the packet's path).
 */
#include "hooks.h"

using namespace kernel;

struct nf_hook_ops quorvane_post_ops = {
	.list = {nullptr, nullptr},
	.hook = quorvane_post_routing,
	.owner = nullptr,
	.pf = NFPROTO_IPV4,
	.hooknum = NF_INET_POST_ROUTING,
	.priority = INT_MAX,
};

/* Four bytes in network order as a host-order number. */
static inline u32 quorvane_ip_host(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3];
}

void quorvane_unresolved(const u8 *iph)
{
	quorvane_table_lock lock;

	quorvane_counts.arp_miss++;
	if (quorvane_log_allowed())
		printk("arp not find ...\nip.dest:%lu, ip.src:%lu\n",
		       (unsigned long)quorvane_ip_host(iph + QUORVANE_IP_DADDR),
		       (unsigned long)quorvane_ip_host(iph + QUORVANE_IP_SADDR));
}

unsigned int quorvane_post_routing(unsigned int, struct sk_buff *skb, const struct net_device *,
				   const struct net_device *out, int (*)(struct sk_buff *))
{
	return quorvane_egress(skb, out);
}
