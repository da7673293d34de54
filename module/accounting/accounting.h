/*
 * Traffic accounting: two IPv4 hooks on the LAN bridge, and two IPv6 ones
 * with the ipv6 parameter (hooks.h has what they do for a packet). The
 * ingress hooks learn hosts by source MAC address and count what they send;
 * the egress hooks resolve the next hop through the ARP or neighbour
 * discovery table and count what they receive.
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

/* The same two for IPv6, registered at load with the ipv6 parameter. */
extern struct nf_hook_ops quorvane_pre6_ops;
extern struct nf_hook_ops quorvane_post6_ops;

unsigned int quorvane_pre_routing6(unsigned int hooknum, struct sk_buff *skb,
				   const struct net_device *in, const struct net_device *out,
				   int (*okfn)(struct sk_buff *));
unsigned int quorvane_post_routing6(unsigned int hooknum, struct sk_buff *skb,
				    const struct net_device *in, const struct net_device *out,
				    int (*okfn)(struct sk_buff *));

/*
 * The LAN bridge test both hooks share: true when the device's name begins
 * with "br-lan" in any case of its letters, so that VLAN and numbered
 * variants of the bridge count as the bridge too. It decides as a
 * case-insensitive compare of six bytes does, in two loads: each letter's
 * byte with its case bit (0x20) set must equal the lower-case letter, which
 * only the letter's two cases do, and the '-' must match exactly (0x0d would
 * pass with the case bit). A name shorter than six bytes holds its NUL within
 * the six, which matches no byte of "br-lan".
 */
constexpr u32 quorvane_bytes4(u8 a, u8 b, u8 c, u8 d)
{
	return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
		       ? (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24
		       : (u32)a << 24 | (u32)b << 16 | (u32)c << 8 | (u32)d;
}

constexpr u16 quorvane_bytes2(u8 a, u8 b)
{
	return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? (u16)(a | b << 8) : (u16)(a << 8 | b);
}

constexpr u32 quorvane_bridge_head = quorvane_bytes4('b', 'r', '-', 'l');
constexpr u32 quorvane_bridge_head_case = quorvane_bytes4(0x20, 0x20, 0x00, 0x20);
constexpr u16 quorvane_bridge_tail = quorvane_bytes2('a', 'n');
constexpr u16 quorvane_bridge_tail_case = quorvane_bytes2(0x20, 0x20);

static inline bool quorvane_is_bridge(const struct net_device *dev)
{
	return (kernel::netdev_name_word0(dev) | quorvane_bridge_head_case) == quorvane_bridge_head &&
	       (u16)(kernel::netdev_name_half2(dev) | quorvane_bridge_tail_case) == quorvane_bridge_tail;
}
