/*
 * Traffic accounting: two IPv4 hooks on the LAN bridge. The ingress hook
 * learns hosts by source MAC address and counts what they send; the egress
 * hook resolves the destination through the ARP table and counts what they
 * receive.
 */
#pragma once

#include "core/quorvane.h"

extern struct nf_hook_ops quorvane_pre_ops;
extern struct nf_hook_ops quorvane_post_ops;

unsigned int quorvane_pre_routing(unsigned int hooknum, struct sk_buff *skb,
				  const struct net_device *in, const struct net_device *out,
				  int (*okfn)(struct sk_buff *));
unsigned int quorvane_post_routing(unsigned int hooknum, struct sk_buff *skb,
				   const struct net_device *in, const struct net_device *out,
				   int (*okfn)(struct sk_buff *));

/* True when the device's name begins with "br-lan", in any case. */
bool quorvane_is_bridge(const struct net_device *dev);
