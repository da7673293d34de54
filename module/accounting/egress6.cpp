/*
 * The IPv6 egress hook (POST_ROUTING at NFPROTO_IPV6) as an old-style hook
 * function, and the log of a next hop the neighbour discovery table does not
 * know (hooks.h has the packet's path).
 */
#include "hooks.h"

using namespace kernel;

struct nf_hook_ops quorvane_post6_ops = {
	.list = {nullptr, nullptr},
	.hook = quorvane_post_routing6,
	.owner = nullptr,
	.pf = NFPROTO_IPV6,
	.hooknum = NF_INET_POST_ROUTING,
	.priority = INT_MAX,
};

static inline unsigned quorvane_ip6_group(const u8 *addr, int i)
{
	return (unsigned)addr[2 * i] << 8 | addr[2 * i + 1];
}

/* Counted with the ARP misses: the same event of the other family. */
void quorvane_unresolved6(const u8 *ip6h, const u8 *nexthop)
{
	const u8 *d = ip6h + QUORVANE_IP6_DADDR;
	const u8 *h = nexthop;
	quorvane_table_lock lock;

	quorvane_counts.arp_miss++;
	if (quorvane_log_allowed())
		printk("nd not find ...\nip6.dest:%x:%x:%x:%x:%x:%x:%x:%x, "
		       "nexthop:%x:%x:%x:%x:%x:%x:%x:%x\n",
		       quorvane_ip6_group(d, 0), quorvane_ip6_group(d, 1), quorvane_ip6_group(d, 2),
		       quorvane_ip6_group(d, 3), quorvane_ip6_group(d, 4), quorvane_ip6_group(d, 5),
		       quorvane_ip6_group(d, 6), quorvane_ip6_group(d, 7), quorvane_ip6_group(h, 0),
		       quorvane_ip6_group(h, 1), quorvane_ip6_group(h, 2), quorvane_ip6_group(h, 3),
		       quorvane_ip6_group(h, 4), quorvane_ip6_group(h, 5), quorvane_ip6_group(h, 6),
		       quorvane_ip6_group(h, 7));
}

unsigned int quorvane_post_routing6(unsigned int, struct sk_buff *skb, const struct net_device *,
				    const struct net_device *out, int (*)(struct sk_buff *))
{
	return quorvane_egress6(skb, out);
}
