/*
 * What the two hooks do for a packet, inline, so that an entry point of any
 * prototype (the old-style hook functions of accounting.h, or a provider's
 * entry of its kernel's prototype) runs it without a further call.
 */
#pragma once

#include "accounting.h"

constexpr size_t QUORVANE_IP_SADDR = 12;
constexpr size_t QUORVANE_IP_DADDR = 16;

/* Out of line and cold: the counted packet's path does not carry them. */
void quorvane_learn(const struct sk_buff *skb, const u8 *source) __attribute__((cold));
void quorvane_unresolved(const u8 *iph) __attribute__((cold));

static inline bool quorvane_is_group(const u8 *mac)
{
	return mac[0] & 0x01;
}

/*
 * Finding and adding are one step under the lock, so no host gets two
 * records. Its own function, reached by a jump: the tests before it then
 * run without saving a register (the fast exit of every other packet).
 */
static unsigned int __attribute__((noinline, no_instrument_function))
quorvane_count_tx(const struct sk_buff *skb, const u8 *source)
{
	quorvane_table_lock lock;
	struct quorvane_entry *e = quorvane_find_entry(source);

	if (__builtin_expect(!e, 0)) {
		quorvane_learn(skb, source);
		return NF_ACCEPT;
	}
	e->tx_bytes += kernel::skb_len(skb);
	e->last_tx_jiffies = (u32)jiffies;
	return NF_ACCEPT;
}

/*
 * Ingress (PRE_ROUTING, receive softirq): learns LAN hosts from the source
 * address of unicast frames entering through the bridge and counts their
 * bytes in tx_bytes. The packet that makes a host known is not counted.
 * Only a frame with an Ethernet header of its own in front of the IP header
 * came from a port: what the gateway loops back to itself (its own multicast)
 * has its MAC header on the IP header, whose bytes are no address.
 */
static inline unsigned int quorvane_ingress(const struct sk_buff *skb, const struct net_device *in)
{
	const u8 *eth;

	if (!skb || kernel::skb_protocol(skb) != cpu_to_be16(ETH_P_IP) || !in ||
	    !quorvane_is_bridge(in) || kernel::skb_link_header_len(skb) < ETH_HLEN)
		return NF_ACCEPT;
	eth = kernel::skb_mac_header(skb);
	/* Broadcast and multicast frames teach nothing. */
	if (quorvane_is_group(eth) || quorvane_is_group(eth + ETH_ALEN))
		return NF_ACCEPT;
	return quorvane_count_tx(skb, eth + ETH_ALEN);
}

/*
 * Copies the entry's hardware address, at most ETH_ALEN bytes of it, and
 * drops the reference; only the copy is used afterwards. A softirq may update
 * the address, so it is copied with software interrupts held off.
 */
static inline void quorvane_copy_ha(u8 *buf, struct neighbour *n, const struct net_device *dev)
{
	size_t len = kernel::netdev_addr_len(dev);

	if (len > ETH_ALEN)
		len = ETH_ALEN;
	kernel::local_bh_disable();
	kernel::memcpy(buf, kernel::neigh_ha(n), len);
	kernel::local_bh_enable();
	kernel::neigh_release(n);
}

/*
 * The count of a packet leaving through the bridge to the neighbour entry
 * its next hop resolved to; the reference is the caller's and is dropped
 * here.
 */
static inline unsigned int quorvane_count_resolved(const struct sk_buff *skb, struct neighbour *n,
						   const struct net_device *out)
{
	u8 ha[ETH_ALEN] = {0, 0, 0, 0, 0, 0};

	quorvane_copy_ha(ha, n, out);
	const struct quorvane_mac_key key = quorvane_key(ha);
	/* The entry knows no hardware address yet. */
	if ((key.hi | key.lo) == 0)
		return NF_ACCEPT;

	quorvane_table_lock lock;
	struct quorvane_entry *e = quorvane_find_key(key);
	if (e) {
		e->rx_bytes += kernel::skb_len(skb);
		e->last_rx_jiffies = (u32)jiffies;
	}
	return NF_ACCEPT;
}

/*
 * A packet leaving through the bridge: its destination's address and its
 * count. Inline: the calls it makes need the registers saved anyway, and on
 * MIPS a jump to it would cost more than the fast exit saves.
 */
static inline unsigned int quorvane_count_leaving(const struct sk_buff *skb, const struct net_device *out)
{
	const u8 *iph = kernel::skb_network_header(skb);
	/* The packet's own destination, not the next hop routing chose. */
	struct neighbour *n = kernel::neigh_lookup(&arp_tbl, iph + QUORVANE_IP_DADDR,
						   const_cast<struct net_device *>(out));

	if (__builtin_expect(!n, 0)) {
		quorvane_unresolved(iph);
		return NF_ACCEPT;
	}
	return quorvane_count_resolved(skb, n, out);
}

/*
 * Egress (POST_ROUTING, softirq or the sending process): resolves the
 * destination of packets leaving through the bridge to a MAC address through
 * the ARP table and counts their bytes in rx_bytes of a host the ingress
 * already knows. It never creates a record.
 */
static inline unsigned int quorvane_egress(const struct sk_buff *skb, const struct net_device *out)
{
	if (!skb || kernel::skb_protocol(skb) != cpu_to_be16(ETH_P_IP) || !out ||
	    !quorvane_is_bridge(out))
		return NF_ACCEPT;
	return quorvane_count_leaving(skb, out);
}

/* ---- IPv6 (the ipv6 parameter) ---------------------------------------------- */

constexpr size_t QUORVANE_IP6_SADDR = 8;
constexpr size_t QUORVANE_IP6_DADDR = 24;

void quorvane_unresolved6(const u8 *ip6h, const u8 *nexthop) __attribute__((cold));

struct __attribute__((packed, may_alias)) quorvane_ip6_words {
	u32 w[4];
};

/* The unspecified address ::, the source of duplicate address detection. */
static inline bool quorvane_ip6_unspecified(const u8 *addr)
{
	const struct quorvane_ip6_words *a = reinterpret_cast<const struct quorvane_ip6_words *>(addr);

	return (a->w[0] | a->w[1] | a->w[2] | a->w[3]) == 0;
}

/* As quorvane_count_tx, for a host already known only: never learns. */
static unsigned int __attribute__((noinline, no_instrument_function))
quorvane_count_known_tx(const struct sk_buff *skb, const u8 *source)
{
	quorvane_table_lock lock;
	struct quorvane_entry *e = quorvane_find_entry(source);

	if (e) {
		e->tx_bytes += kernel::skb_len(skb);
		e->last_tx_jiffies = (u32)jiffies;
	}
	return NF_ACCEPT;
}

/*
 * IPv6 ingress (PRE_ROUTING): as the IPv4 ingress, by the same source MAC
 * into the same record, with the same test of a frame from a port (the
 * gateway's own multicast, router advertisements included, is looped back
 * with no Ethernet header). The kernel has checked the fixed header and cut
 * the packet to its payload length before this hook. A frame from the
 * unspecified address (duplicate address detection) counts for a known host
 * but teaches none: it holds no address the host owns yet.
 */
static inline unsigned int quorvane_ingress6(const struct sk_buff *skb, const struct net_device *in)
{
	const u8 *eth;

	if (!skb || kernel::skb_protocol(skb) != cpu_to_be16(ETH_P_IPV6) || !in ||
	    !quorvane_is_bridge(in) || kernel::skb_link_header_len(skb) < ETH_HLEN)
		return NF_ACCEPT;
	eth = kernel::skb_mac_header(skb);
	if (quorvane_is_group(eth) || quorvane_is_group(eth + ETH_ALEN))
		return NF_ACCEPT;
	if (__builtin_expect(
		    quorvane_ip6_unspecified(kernel::skb_network_header(skb) + QUORVANE_IP6_SADDR), 0))
		return quorvane_count_known_tx(skb, eth + ETH_ALEN);
	return quorvane_count_tx(skb, eth + ETH_ALEN);
}

/*
 * IPv6 egress (POST_ROUTING): resolves the next hop that IPv6 output itself
 * resolves (the route's gateway, or the destination when it is on-link)
 * through the neighbour discovery table and counts as the IPv4 egress does.
 * A multicast destination is no host's.
 */
static inline unsigned int quorvane_egress6(const struct sk_buff *skb, const struct net_device *out)
{
	const u8 *ip6h;
	const u8 *nexthop;
	struct neighbour *n;

	if (!skb || !out || !quorvane_is_bridge(out))
		return NF_ACCEPT;
	/* By the header's version: older kernels set the protocol field of a
	 * packet the gateway sends only after this hook. */
	ip6h = kernel::skb_network_header(skb);
	if ((ip6h[0] & 0xf0) != 0x60 || ip6h[QUORVANE_IP6_DADDR] == 0xff)
		return NF_ACCEPT;
	nexthop = kernel::skb_ipv6_nexthop(skb);
	if (__builtin_expect(!nexthop, 0))
		return NF_ACCEPT;
	n = kernel::neigh_lookup(quorvane_nd_tbl, nexthop, const_cast<struct net_device *>(out));
	if (__builtin_expect(!n, 0)) {
		quorvane_unresolved6(ip6h, nexthop);
		return NF_ACCEPT;
	}
	return quorvane_count_resolved(skb, n, out);
}
