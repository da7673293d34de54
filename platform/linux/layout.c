// SPDX-License-Identifier: GPL-2.0
/*
 * kernel_layout.h for this kernel, by the kernel's asm-offsets technique:
 * compiled to assembly against the kernel's headers, where two kinds of
 * marked line are left in the .s file, which the Kbuild rule turns into the
 * header's lines:
 *
 *   "->SYM value expr"   (DEFINE)   #define SYM value
 *   "=>name symbol"      (QV_BIND)  #define QVK_BIND_name "symbol"
 *                                   #define QVK_NEAR_name [QVK_NEAR]
 *   "=near attribute"               #define QVK_NEAR attribute
 *
 * Every field the module reads inline is checked here to have the type
 * kernel.h reads it as, so a kernel that changes one stops the build instead
 * of misreading. Where kernels differ in a field's shape, the header says
 * which shape this one has (the packet's header positions: offsets of two or
 * four bytes from head, or pointers on 32-bit kernels before 3.11).
 *
 * The binds name the kernel functions the module's services may call
 * directly (same prototype, exported, not inlined on this configuration);
 * otherwise the glue's function of the same service.
 */
#include <linux/bottom_half.h>
#include <linux/bug.h>
#include <linux/kbuild.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/stddef.h>
#include <linux/version.h>
#include <net/neighbour.h>

#define QV_FIELD(sym, type, field, want)                                                   \
	do {                                                                               \
		BUILD_BUG_ON_MSG(!__same_type(((type *)0)->field, want),                   \
				 #type "." #field " is not " #want);                       \
		DEFINE(sym, offsetof(type, field));                                        \
	} while (0)

#ifndef sizeof_field
#define sizeof_field(type, field) FIELD_SIZEOF(type, field)
#endif

/* A service's symbol: "=>name symbol" */
#define QV_BIND(name, sym) asm volatile("\n.ascii \"=>" #name " " sym "\"")

void qv_layout(void);
void qv_layout(void)
{
	QV_FIELD(QVK_SKB_PROTOCOL, struct sk_buff, protocol, __be16);
	QV_FIELD(QVK_SKB_LEN, struct sk_buff, len, unsigned int);
	QV_FIELD(QVK_SKB_DEV, struct sk_buff, dev, struct net_device *);
	QV_FIELD(QVK_SKB_HEAD, struct sk_buff, head, unsigned char *);
	/* The header positions: offsets from head (u16; u32 on 64-bit
	 * kernels before 3.14), or pointers (32-bit kernels before 3.11). */
	DEFINE(QVK_SKB_MAC_HEADER, offsetof(struct sk_buff, mac_header));
	DEFINE(QVK_SKB_NETWORK_HEADER, offsetof(struct sk_buff, network_header));
	BUILD_BUG_ON(!__same_type(((struct sk_buff *)0)->mac_header,
				  ((struct sk_buff *)0)->network_header));
	DEFINE(QVK_SKB_HEADER_SIZE, sizeof_field(struct sk_buff, mac_header));
	if (__same_type(((struct sk_buff *)0)->mac_header, unsigned char *)) {
		DEFINE(QVK_SKB_HEADER_POINTER, 1);
		/* an unset header is a null pointer */
		DEFINE(QVK_SKB_HEADER_UNSET, 0);
	} else {
		BUILD_BUG_ON(!__same_type(((struct sk_buff *)0)->mac_header, __u16) &&
			     !__same_type(((struct sk_buff *)0)->mac_header, __u32));
		DEFINE(QVK_SKB_HEADER_POINTER, 0);
		/* What skb_mac_header_was_set compares with; cast, or the
		 * assembler sees a 16-bit all-ones constant as -1. */
		DEFINE(QVK_SKB_HEADER_UNSET,
		       (unsigned int)(typeof(((struct sk_buff *)0)->mac_header))~0U);
	}

	QV_FIELD(QVK_NETDEV_NAME, struct net_device, name, char[IFNAMSIZ]);
	DEFINE(QVK_NETDEV_NAME_SIZE, sizeof_field(struct net_device, name));
	DEFINE(QVK_NETDEV_NAME_ALIGN, __alignof__(struct net_device));
	QV_FIELD(QVK_NETDEV_ADDR_LEN, struct net_device, addr_len, unsigned char);

	BUILD_BUG_ON(!__same_type(((struct neighbour *)0)->ha[0], unsigned char));
	DEFINE(QVK_NEIGH_HA, offsetof(struct neighbour, ha));

	/* The hook state, for the glue's entry points of this kernel's hook
	 * prototype (from 4.4; before, the hook gets the devices itself). */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 4, 0)
	QV_FIELD(QVK_STATE_IN, struct nf_hook_state, in, struct net_device *);
	QV_FIELD(QVK_STATE_OUT, struct nf_hook_state, out, struct net_device *);
#endif

	/* The table lock: the kernel's out-of-line bh lock functions take the
	 * raw lock at the start of spinlock_t, unless this configuration
	 * inlines them (they are macros then) or has sleeping spin locks. */
#if !defined(CONFIG_PREEMPT_RT) && !defined(_raw_spin_lock_bh) && !defined(_raw_spin_unlock_bh)
	BUILD_BUG_ON(offsetof(spinlock_t, rlock) != 0);
	BUILD_BUG_ON(!__same_type(&_raw_spin_lock_bh, void (*)(raw_spinlock_t *)));
	BUILD_BUG_ON(!__same_type(&_raw_spin_unlock_bh, void (*)(raw_spinlock_t *)));
	QV_BIND(spin_lock_bh, "_raw_spin_lock_bh");
	QV_BIND(spin_unlock_bh, "_raw_spin_unlock_bh");
#else
	QV_BIND(spin_lock_bh, "qvk_spin_lock_bh");
	QV_BIND(spin_unlock_bh, "qvk_spin_unlock_bh");
#endif
	BUILD_BUG_ON(!__same_type(&neigh_lookup, struct neighbour *(*)(struct neigh_table *,
								      const void *,
								      struct net_device *)));
	QV_BIND(neigh_lookup, "neigh_lookup");
	/* Before 3.14 the softirq switch is a pair of exported functions;
	 * later it is inline (the glue's functions then). */
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 14, 0)
	BUILD_BUG_ON(!__same_type(&local_bh_disable, void (*)(void)));
	BUILD_BUG_ON(!__same_type(&local_bh_enable, void (*)(void)));
	QV_BIND(local_bh_disable, "local_bh_disable");
	QV_BIND(local_bh_enable, "local_bh_enable");
#else
	QV_BIND(local_bh_disable, "qvk_local_bh_disable");
	QV_BIND(local_bh_enable, "qvk_local_bh_enable");
#endif
	QV_BIND(memcpy, "memcpy");
	QV_BIND(neigh_release, "qvk_neigh_release");
	QV_BIND(skb_ipv6_nexthop, "qvk_skb_ipv6_nexthop");
	/* A module's calls are long ones on MIPS (an address loaded, a jump
	 * through a register), so that they reach the kernel's text; a call of
	 * a service bound to the glue stays within the module's text and can
	 * be a jal. */
#ifdef CONFIG_MIPS
	asm volatile("\n.ascii \"=near __attribute__((near))\"");
#else
	asm volatile("\n.ascii \"=near\"");
#endif
}
