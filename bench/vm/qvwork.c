// SPDX-License-Identifier: GPL-2.0
/*
 * The floor of the module's per-packet cost: the same work, hand-written in
 * C against the kernel's own headers, with nothing of the module's shape.
 * Ingress: an IPv4 unicast frame entering through a device named br-lan (in
 * any case) finds its source MAC in 16 chains under spin_lock_bh and adds
 * the packet's length and a stamp (a new host gets a record); egress: the
 * destination's neighbour entry, its address copied with softirqs off, the
 * entry released, and the same find and add. IPv6 the same way at the IPv6
 * hook points: ingress from a port of the bridge (an Ethernet header in
 * front), the unspecified source counted for a known host only; egress to a
 * unicast destination by the neighbour discovery entry of the route's next
 * hop. The instruction counts of bench/hotpath.sh compare the module's hooks
 * with these.
 */
#include <linux/etherdevice.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/rcupdate.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/version.h>
#include <net/addrconf.h>
#include <net/arp.h>
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#if __has_include(<net/ipv6_stubs.h>)
#include <net/ipv6_stubs.h>
#endif
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#if __has_include(<linux/unaligned.h>)
#include <linux/unaligned.h>
#else
#include <asm/unaligned.h>
#endif

struct qvw_entry {
	struct qvw_entry *next;
	u32 mac_hi; /* the MAC as it lies in memory: bytes 0..3, 4..5 */
	u16 mac_lo;
	u64 tx_bytes, rx_bytes;
	u32 last_tx, last_rx;
};

static struct qvw_entry *qvw_table[16];
static DEFINE_SPINLOCK(qvw_lock);

static inline u32 qvw_bucket(u32 hi, u16 lo)
{
	/* (bytes 2..5) - (bytes 0..3) << 2, little-endian words, top 4 bits */
	u32 a = le32_to_cpu((__force __le32)hi);
	u32 b = a >> 16 | (u32)le16_to_cpu((__force __le16)lo) << 16;

	return (b - (a << 2)) >> 28;
}

static inline struct qvw_entry *qvw_find(u32 hi, u16 lo)
{
	struct qvw_entry *e;

	for (e = qvw_table[qvw_bucket(hi, lo)]; e; e = e->next)
		if (e->mac_hi == hi && e->mac_lo == lo)
			return e;
	return NULL;
}

static noinline void qvw_learn(u32 hi, u16 lo)
{
	struct qvw_entry *e = kzalloc(sizeof(*e), GFP_ATOMIC);

	if (!e)
		return;
	e->mac_hi = hi;
	e->mac_lo = lo;
	e->last_tx = (u32)jiffies;
	e->next = qvw_table[qvw_bucket(hi, lo)];
	qvw_table[qvw_bucket(hi, lo)] = e;
}

/* "br-lan" in any case: letters with their case bit set, the '-' exact. */
static inline bool qvw_is_bridge(const struct net_device *dev)
{
	u32 head = *(const u32 *)dev->name | le32_to_cpu(0x20002020);
	u16 tail = *(const u16 *)(dev->name + 4) | 0x2020;

	return head == le32_to_cpu(0x6c2d7262) && tail == le16_to_cpu(0x6e61);
}

static __always_inline unsigned int qvw_pre_dev(struct sk_buff *skb, const struct net_device *in)
{
	const u8 *eth;
	struct qvw_entry *e;
	u32 hi;
	u16 lo;

	if (!skb || skb->protocol != htons(ETH_P_IP) || !in || !qvw_is_bridge(in) ||
	    !skb_mac_header_was_set(skb))
		return NF_ACCEPT;
	eth = skb_mac_header(skb);
	if ((eth[0] | eth[ETH_ALEN]) & 1)
		return NF_ACCEPT;
	hi = get_unaligned((const u32 *)(eth + ETH_ALEN));
	lo = get_unaligned((const u16 *)(eth + ETH_ALEN + 4));
	spin_lock_bh(&qvw_lock);
	e = qvw_find(hi, lo);
	if (likely(e)) {
		e->tx_bytes += skb->len;
		e->last_tx = (u32)jiffies;
	} else {
		qvw_learn(hi, lo);
	}
	spin_unlock_bh(&qvw_lock);
	return NF_ACCEPT;
}

/* The host behind a found neighbour entry: its download counts the packet.
 * Releases the reference the lookup took. */
static __always_inline unsigned int qvw_count_rx(struct sk_buff *skb, struct neighbour *n,
						  const struct net_device *out)
{
	struct qvw_entry *e;
	u8 ha[ETH_ALEN] = {};
	unsigned int len;
	u32 hi;
	u16 lo;

	len = min_t(unsigned int, out->addr_len, ETH_ALEN);
	local_bh_disable();
	memcpy(ha, n->ha, len);
	local_bh_enable();
	neigh_release(n);
	hi = get_unaligned((const u32 *)ha);
	lo = get_unaligned((const u16 *)(ha + 4));
	if (!(hi | lo))
		return NF_ACCEPT;
	spin_lock_bh(&qvw_lock);
	e = qvw_find(hi, lo);
	if (e) {
		e->rx_bytes += skb->len;
		e->last_rx = (u32)jiffies;
	}
	spin_unlock_bh(&qvw_lock);
	return NF_ACCEPT;
}

static __always_inline unsigned int qvw_post_dev(struct sk_buff *skb,
						  const struct net_device *out)
{
	struct neighbour *n;

	if (!skb || skb->protocol != htons(ETH_P_IP) || !out || !qvw_is_bridge(out))
		return NF_ACCEPT;
	n = neigh_lookup(&arp_tbl, &ip_hdr(skb)->daddr, (struct net_device *)out);
	if (!n)
		return NF_ACCEPT;
	return qvw_count_rx(skb, n, out);
}

static __always_inline void qvw_add_tx(struct sk_buff *skb, const u8 *mac, bool learn)
{
	struct qvw_entry *e;
	u32 hi = get_unaligned((const u32 *)mac);
	u16 lo = get_unaligned((const u16 *)(mac + 4));

	spin_lock_bh(&qvw_lock);
	e = qvw_find(hi, lo);
	if (likely(e)) {
		e->tx_bytes += skb->len;
		e->last_tx = (u32)jiffies;
	} else if (learn) {
		qvw_learn(hi, lo);
	}
	spin_unlock_bh(&qvw_lock);
}

static __always_inline unsigned int qvw_pre6_dev(struct sk_buff *skb, const struct net_device *in)
{
	const u8 *eth;

	if (!skb || skb->protocol != htons(ETH_P_IPV6) || !in || !qvw_is_bridge(in) ||
	    !skb_mac_header_was_set(skb) ||
	    skb_network_header(skb) - skb_mac_header(skb) < ETH_HLEN)
		return NF_ACCEPT;
	eth = skb_mac_header(skb);
	if ((eth[0] | eth[ETH_ALEN]) & 1)
		return NF_ACCEPT;
	qvw_add_tx(skb, eth + ETH_ALEN, !ipv6_addr_any(&ipv6_hdr(skb)->saddr));
	return NF_ACCEPT;
}

static struct neigh_table *qvw_nd_tbl;

/* The next hop IPv6 output resolves; a bridged packet's fake route is none. */
static __always_inline const struct in6_addr *qvw_nexthop6(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (!dst || !dst->ops || dst->ops->family != AF_INET6)
		return dst ? &ipv6_hdr(skb)->daddr : NULL;
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 0, 0)
	return rt6_nexthop(container_of(dst, struct rt6_info, dst));
#else
	return rt6_nexthop(container_of(dst, struct rt6_info, dst), &ipv6_hdr(skb)->daddr);
#endif
}

static __always_inline unsigned int qvw_post6_dev(struct sk_buff *skb,
						   const struct net_device *out)
{
	const struct in6_addr *nh;
	struct neighbour *n;

	if (!skb || !out || !qvw_is_bridge(out) || ipv6_hdr(skb)->version != 6 ||
	    ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || !qvw_nd_tbl)
		return NF_ACCEPT;
	nh = qvw_nexthop6(skb);
	if (!nh)
		return NF_ACCEPT;
	n = neigh_lookup(qvw_nd_tbl, nh, (struct net_device *)out);
	if (!n)
		return NF_ACCEPT;
	return qvw_count_rx(skb, n, out);
}

/* The hooks of this kernel's prototype: the devices in the hook state from
 * 4.4, as arguments before. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 4, 0)
static unsigned int qvw_pre(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	return qvw_pre_dev(skb, state->in);
}

static unsigned int qvw_post(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	return qvw_post_dev(skb, state->out);
}

static unsigned int qvw_pre6(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	return qvw_pre6_dev(skb, state->in);
}

static unsigned int qvw_post6(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	return qvw_post6_dev(skb, state->out);
}
#else
static unsigned int qvw_pre(unsigned int hooknum, struct sk_buff *skb, const struct net_device *in,
			    const struct net_device *out, int (*okfn)(struct sk_buff *))
{
	return qvw_pre_dev(skb, in);
}

static unsigned int qvw_post(unsigned int hooknum, struct sk_buff *skb, const struct net_device *in,
			     const struct net_device *out, int (*okfn)(struct sk_buff *))
{
	return qvw_post_dev(skb, out);
}

static unsigned int qvw_pre6(unsigned int hooknum, struct sk_buff *skb, const struct net_device *in,
			     const struct net_device *out, int (*okfn)(struct sk_buff *))
{
	return qvw_pre6_dev(skb, in);
}

static unsigned int qvw_post6(unsigned int hooknum, struct sk_buff *skb, const struct net_device *in,
			      const struct net_device *out, int (*okfn)(struct sk_buff *))
{
	return qvw_post6_dev(skb, out);
}
#endif

static struct nf_hook_ops qvw_ops[] = {
	{ .hook = qvw_post, .pf = NFPROTO_IPV4, .hooknum = NF_INET_POST_ROUTING, .priority = INT_MAX },
	{ .hook = qvw_pre, .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING, .priority = INT_MAX },
	{ .hook = qvw_post6, .pf = NFPROTO_IPV6, .hooknum = NF_INET_POST_ROUTING, .priority = INT_MAX },
	{ .hook = qvw_pre6, .pf = NFPROTO_IPV6, .hooknum = NF_INET_PRE_ROUTING, .priority = INT_MAX },
};

/* The neighbour discovery table, as the module finds it: the IPv6 stub's,
 * or before 4.12 (which export no nd_tbl) the table of the loopback
 * device's IPv6 neighbour parameters; none before its hash table exists. */
static void qvw_nd_init(void)
{
	struct neigh_table *tbl = NULL;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 12, 0)
	if (ipv6_stub)
		tbl = ipv6_stub->nd_tbl;
#else
	struct inet6_dev *idev;

	rcu_read_lock();
	idev = __in6_dev_get(init_net.loopback_dev);
	if (idev && idev->nd_parms)
		tbl = idev->nd_parms->tbl;
	rcu_read_unlock();
#endif
	if (tbl && !rcu_access_pointer(tbl->nht))
		tbl = NULL;
	qvw_nd_tbl = tbl;
}

/* Hooks per network namespace from 4.4 (init_net, as the module's), global
 * before. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 4, 0)
static int __init qvw_init(void)
{
	qvw_nd_init();
	return nf_register_net_hooks(&init_net, qvw_ops, ARRAY_SIZE(qvw_ops));
}

static void qvw_unregister(void)
{
	nf_unregister_net_hooks(&init_net, qvw_ops, ARRAY_SIZE(qvw_ops));
}
#else
static int __init qvw_init(void)
{
	qvw_nd_init();
	return nf_register_hooks(qvw_ops, ARRAY_SIZE(qvw_ops));
}

static void qvw_unregister(void)
{
	nf_unregister_hooks(qvw_ops, ARRAY_SIZE(qvw_ops));
}
#endif

static void __exit qvw_exit(void)
{
	int i;

	qvw_unregister();
	for (i = 0; i < ARRAY_SIZE(qvw_table); i++)
		while (qvw_table[i]) {
			struct qvw_entry *e = qvw_table[i];

			qvw_table[i] = e->next;
			kfree(e);
		}
}

module_init(qvw_init);
module_exit(qvw_exit);
MODULE_LICENSE("GPL");
