/*
 * The IPv6 ingress hook (PRE_ROUTING at NFPROTO_IPV6) as an old-style hook
 * function; registered only with the ipv6 parameter (hooks.h has the
 * packet's path).
 */
#include "hooks.h"

struct nf_hook_ops quorvane_pre6_ops = {
	.list = {nullptr, nullptr},
	.hook = quorvane_pre_routing6,
	.owner = nullptr,
	.pf = NFPROTO_IPV6,
	.hooknum = NF_INET_PRE_ROUTING,
	.priority = INT_MAX,
};

unsigned int quorvane_pre_routing6(unsigned int, struct sk_buff *skb, const struct net_device *in,
				   const struct net_device *, int (*)(struct sk_buff *))
{
	return quorvane_ingress6(skb, in);
}
