// SPDX-License-Identifier: GPL-2.0
/*
 * The floor on a real kernel: two empty IPv4 hooks at the module's hook
 * points and priority, so that the kernel's cost of calling a hook at all
 * shows beside the module's.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <net/net_namespace.h>

static unsigned int qvfloor_hook(void *priv, struct sk_buff *skb,
				 const struct nf_hook_state *state)
{
	return NF_ACCEPT;
}

static struct nf_hook_ops qvfloor_ops[] = {
	{
		.hook = qvfloor_hook,
		.pf = NFPROTO_IPV4,
		.hooknum = NF_INET_POST_ROUTING,
		.priority = INT_MAX,
	},
	{
		.hook = qvfloor_hook,
		.pf = NFPROTO_IPV4,
		.hooknum = NF_INET_PRE_ROUTING,
		.priority = INT_MAX,
	},
};

static int __init qvfloor_init(void)
{
	return nf_register_net_hooks(&init_net, qvfloor_ops, ARRAY_SIZE(qvfloor_ops));
}

static void __exit qvfloor_exit(void)
{
	nf_unregister_net_hooks(&init_net, qvfloor_ops, ARRAY_SIZE(qvfloor_ops));
}

module_init(qvfloor_init);
module_exit(qvfloor_exit);
MODULE_LICENSE("GPL");
