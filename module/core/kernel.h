/*
 * Kernel services: the only interface module code sees.
 *
 * Plain types, opaque structures, plain functions and a scoped lock guard
 * over them, so that the same module sources build against two providers:
 * the hosted kernel (user space) and a C glue file on a real Linux kernel,
 * where C++ cannot include the kernel's own headers.
 *
 * Packet, device and neighbour fields are read inline, by offset: each
 * provider generates kernel_layout.h at build time from its own structures
 * (a real kernel's from its headers, with every field's type checked there),
 * so the same reads are right for every kernel the module is built for. The
 * layout header also names the symbol of each service that a provider may
 * bind straight to a kernel function of the same prototype.
 *
 * The functions live in namespace kernel and carry the symbol name
 * qvk_<name> (or, for a bound service, the symbol the layout header names),
 * so a provider defines them without clashing with the C library (hosted)
 * or with the macros and inline functions that a real kernel uses for the
 * same names. Module sources say `using namespace kernel;`; code that also
 * sees the C library qualifies them.
 */
#pragma once

/* ---- basic types ---------------------------------------------------------- */

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef long long s64;
typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ssize_t;
typedef __INT64_TYPE__ loff_t;
typedef unsigned short umode_t;
typedef unsigned int gfp_t;
typedef int clockid_t;
typedef s64 ktime_t; /* nanoseconds */

#define QVK_SYMBOL(name) __asm__("qvk_" #name)
/* A service whose symbol the provider's layout header names, called as the
 * header's QVK_NEAR_<name> says: as any call, or, for a service of the
 * module's own glue where a module's calls are long ones (MIPS), as a
 * direct call within the module's text. */
#define QVK_BOUND(name) __asm__(QVK_BIND_##name) QVK_NEAR_##name
#define QVK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define QVK_SCANF(f, a) __attribute__((format(scanf, f, a)))

#ifndef INT_MAX
#define INT_MAX 2147483647
#endif

#define QVK_ENOMEM 12
#define QVK_EACCES 13
#define QVK_EFAULT 14
#define QVK_EEXIST 17
#define QVK_EINVAL 22
#define QVK_ERANGE 34
#ifndef ENOMEM
#define ENOMEM QVK_ENOMEM
#define EACCES QVK_EACCES
#define EFAULT QVK_EFAULT
#define EEXIST QVK_EEXIST
#define EINVAL QVK_EINVAL
#define ERANGE QVK_ERANGE
#endif

/* Byte order of the wire. */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static inline constexpr u16 be16_to_cpu(u16 v) { return __builtin_bswap16(v); }
static inline constexpr u32 be32_to_cpu(u32 v) { return __builtin_bswap32(v); }
#else
static inline constexpr u16 be16_to_cpu(u16 v) { return v; }
static inline constexpr u32 be32_to_cpu(u32 v) { return v; }
#endif
static inline constexpr u16 cpu_to_be16(u16 v) { return be16_to_cpu(v); }
static inline constexpr u32 cpu_to_be32(u32 v) { return be32_to_cpu(v); }

/* ---- objects the kernel owns ----------------------------------------------- */

#include "kernel_layout.h"

struct sk_buff;
struct net_device;
struct neighbour;
struct neigh_table;
struct module;
struct file;
struct inode;
struct seq_file;
struct proc_dir_entry;

/* The tick counter. Module code keeps only its low 32 bits as stamps. */
extern "C" volatile unsigned long jiffies;

/* The ARP neighbour table. */
extern "C" struct neigh_table arp_tbl;

#define GFP_ATOMIC 0x1u /* never sleeps: packet path, softirq context */
#define GFP_KERNEL 0x2u /* may sleep: process context only */

/* A spin lock that also holds off software interrupts on this processor. */
typedef struct spinlock {
	alignas(8) unsigned char opaque[128];
} spinlock_t;

#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86dd

#define NF_DROP 0u
#define NF_ACCEPT 1u
#define NFPROTO_IPV4 2
#define NFPROTO_IPV6 10

enum nf_inet_hooks {
	NF_INET_PRE_ROUTING,
	NF_INET_LOCAL_IN,
	NF_INET_FORWARD,
	NF_INET_LOCAL_OUT,
	NF_INET_POST_ROUTING,
	NF_INET_NUMHOOKS
};

struct list_head {
	struct list_head *next, *prev;
};

typedef unsigned int nf_hookfn(unsigned int hooknum, struct sk_buff *skb,
			       const struct net_device *in, const struct net_device *out,
			       int (*okfn)(struct sk_buff *));

struct nf_hook_ops {
	struct list_head list; /* the kernel's */
	nf_hookfn *hook;
	struct module *owner;
	u8 pf;
	unsigned int hooknum;
	int priority;
};

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1

static inline constexpr ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	return secs * 1000000000LL + (s64)nsecs;
}

enum hrtimer_mode { HRTIMER_MODE_ABS = 0, HRTIMER_MODE_REL = 1 };
enum hrtimer_restart { HRTIMER_NORESTART, HRTIMER_RESTART };

struct hrtimer {
	alignas(8) unsigned char opaque[128];
};

struct tasklet_struct {
	alignas(8) unsigned char opaque[64];
};

/* A high-resolution timer whose expiry runs the handler in a tasklet. */
struct tasklet_hrtimer {
	struct hrtimer timer;
	struct tasklet_struct tasklet;
	enum hrtimer_restart (*function)(struct hrtimer *);
};

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
	unsigned int (*poll)(struct file *, void *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, void *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, void *);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, loff_t, loff_t, int);
};

/*
 * A sequence file's iterator. seq_read takes the records at positions pos,
 * pos + 1, ... from start and next (which moves *pos on and returns the
 * next record, or none at the end) and writes each with show into a buffer
 * of one page; stop ends each run of them, before the buffer is copied to
 * the reader or grown. A record that did not fit is asked for again: start
 * is called with a position that the iterator has already passed once.
 */
struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

/*
 * A module parameter, /sys/module/NAME/parameters/PARAM. The loader calls
 * set with each NAME=VALUE of the load's arguments before init runs (an
 * error fails the load); later writes to the file call it again, reads call
 * get, which writes the value without a newline into a page-sized buffer and
 * returns its length. fresh puts back the value a newly loaded image holds:
 * a kernel that loads a new image each time has no use for it.
 */
struct kernel_param {
	const char *name;
	umode_t perm;
	int (*set)(const char *val);
	int (*get)(char *buffer);
	void (*fresh)(void);
};

/* What the kernel's module loader reads: name, licence, entry points and
 * parameters. */
struct kernel_module {
	const char *name;
	const char *license;
	int (*init)(void);
	void (*exit)(void);
	const struct kernel_param *params;
	unsigned int num_params;
};

/* ---- services ---------------------------------------------------------------- */

namespace kernel {

/* log, memory, strings */
int printk(const char *fmt, ...) QVK_SYMBOL(printk) QVK_PRINTF(1, 2);
/* The networking code's limiter of packet-path messages (net.core.message_cost
 * and message_burst): nonzero when a message may be printed now. */
int net_ratelimit(void) QVK_SYMBOL(net_ratelimit);
void *kmalloc(size_t size, gfp_t flags) QVK_SYMBOL(kmalloc);
void kfree(const void *block) QVK_SYMBOL(kfree);
void get_random_bytes(void *buf, size_t n) QVK_SYMBOL(get_random_bytes);
void *memcpy(void *dst, const void *src, size_t n) QVK_BOUND(memcpy);
void *memset(void *dst, int c, size_t n) QVK_SYMBOL(memset);

/* software interrupts and the lock */
void local_bh_disable(void) QVK_BOUND(local_bh_disable);
void local_bh_enable(void) QVK_BOUND(local_bh_enable);
void spin_lock_init(spinlock_t *lock) QVK_SYMBOL(spin_lock_init);
void spin_lock_bh(spinlock_t *lock) QVK_BOUND(spin_lock_bh);
void spin_unlock_bh(spinlock_t *lock) QVK_BOUND(spin_unlock_bh);

/* Holds a spin lock, with software interrupts off, for the scope it is
 * declared in; quorvane.h's table lock is one. */
class spin_lock_bh_guard {
public:
	explicit spin_lock_bh_guard(spinlock_t *lock) : lock_(lock) { spin_lock_bh(lock_); }
	~spin_lock_bh_guard() { spin_unlock_bh(lock_); }
	spin_lock_bh_guard(const spin_lock_bh_guard &) = delete;
	spin_lock_bh_guard &operator=(const spin_lock_bh_guard &) = delete;

private:
	spinlock_t *lock_;
};

/* ---- fields, read by the provider's layout ------------------------------------ */

/* Loads of a field of the layout's type; may_alias, since the provider's
 * structure declares the field with its own type name. */
typedef u8 __attribute__((may_alias)) qvk_u8;
typedef u16 __attribute__((may_alias)) qvk_u16;
typedef u32 __attribute__((may_alias)) qvk_u32;
typedef void *__attribute__((may_alias)) qvk_ptr;

template <typename T> static inline T qvk_field(const void *object, unsigned long offset)
{
	return *reinterpret_cast<const T *>(static_cast<const char *>(object) + offset);
}

/* A packet's header positions, in the layout's shape: offsets from head
 * of QVK_SKB_HEADER_SIZE bytes, all ones for a header never set, or (where
 * QVK_SKB_HEADER_POINTER) pointers, null for a header never set. */
static_assert(QVK_SKB_HEADER_POINTER ? QVK_SKB_HEADER_SIZE == sizeof(void *) && QVK_SKB_HEADER_UNSET == 0
				     : (QVK_SKB_HEADER_SIZE == 2 && QVK_SKB_HEADER_UNSET == 0xffff) ||
					       (QVK_SKB_HEADER_SIZE == 4 && QVK_SKB_HEADER_UNSET == 0xffffffff),
	      "the layout's header positions are neither u16 nor u32 offsets nor pointers");
static_assert(QVK_NETDEV_NAME % 4 == 0 && QVK_NETDEV_NAME_ALIGN >= 4,
	      "a device name is read as aligned words");
static_assert(QVK_NETDEV_NAME_SIZE >= 8, "a device name holds at least 8 bytes");

/* packets and devices; the protocol is in network byte order */
static inline u16 skb_protocol(const struct sk_buff *skb)
{
	return qvk_field<qvk_u16>(skb, QVK_SKB_PROTOCOL);
}

static inline u32 skb_len(const struct sk_buff *skb)
{
	return qvk_field<qvk_u32>(skb, QVK_SKB_LEN);
}

static inline struct net_device *skb_dev(const struct sk_buff *skb)
{
	return static_cast<struct net_device *>(qvk_field<qvk_ptr>(skb, QVK_SKB_DEV));
}

static inline const u8 *skb_head(const struct sk_buff *skb)
{
	return static_cast<const u8 *>(qvk_field<qvk_ptr>(skb, QVK_SKB_HEAD));
}

/* The header position stored at offset, as an integer (offset or address). */
static inline unsigned long skb_header_field(const struct sk_buff *skb, unsigned long offset)
{
	if constexpr (QVK_SKB_HEADER_POINTER)
		return reinterpret_cast<unsigned long>(qvk_field<qvk_ptr>(skb, offset));
	else if constexpr (QVK_SKB_HEADER_SIZE == 4)
		return qvk_field<qvk_u32>(skb, offset);
	else
		return qvk_field<qvk_u16>(skb, offset);
}

static inline const u8 *skb_header_at(const struct sk_buff *skb, unsigned long offset)
{
	if constexpr (QVK_SKB_HEADER_POINTER)
		return static_cast<const u8 *>(qvk_field<qvk_ptr>(skb, offset));
	else
		return skb_head(skb) + skb_header_field(skb, offset);
}

/*
 * Bytes from the MAC header to the network header: ETH_HLEN or more for a
 * frame that came in through a port with its link-layer header, 0 for a
 * packet the host looped back to itself (its MAC header was reset onto the
 * network header), and below 0 when the MAC header was never set (an unset
 * u16 offset is all ones, beyond every network header; an unset u32 offset
 * or pointer is tested for).
 */
static inline int skb_link_header_len(const struct sk_buff *skb)
{
	if constexpr (!QVK_SKB_HEADER_POINTER && QVK_SKB_HEADER_SIZE == 2) {
		return (int)qvk_field<qvk_u16>(skb, QVK_SKB_NETWORK_HEADER) -
		       (int)qvk_field<qvk_u16>(skb, QVK_SKB_MAC_HEADER);
	} else {
		unsigned long mac = skb_header_field(skb, QVK_SKB_MAC_HEADER);

		if (mac == QVK_SKB_HEADER_UNSET)
			return -1;
		return (int)(skb_header_field(skb, QVK_SKB_NETWORK_HEADER) - mac);
	}
}

/* Only for a buffer whose MAC header was set (skb_link_header_len >= 0). */
static inline const u8 *skb_mac_header(const struct sk_buff *skb)
{
	return skb_header_at(skb, QVK_SKB_MAC_HEADER);
}

static inline const u8 *skb_network_header(const struct sk_buff *skb)
{
	return skb_header_at(skb, QVK_SKB_NETWORK_HEADER);
}

/* The name's storage (QVK_NETDEV_NAME_SIZE bytes, NUL-terminated). */
static inline const char *netdev_name(const struct net_device *dev)
{
	return reinterpret_cast<const char *>(dev) + QVK_NETDEV_NAME;
}

/* Bytes 0..3 and 4..5 of the name's storage, as the machine loads them. */
static inline u32 netdev_name_word0(const struct net_device *dev)
{
	return qvk_field<qvk_u32>(dev, QVK_NETDEV_NAME);
}

static inline u16 netdev_name_half2(const struct net_device *dev)
{
	return qvk_field<qvk_u16>(dev, QVK_NETDEV_NAME + 4);
}

static inline u8 netdev_addr_len(const struct net_device *dev)
{
	return qvk_field<qvk_u8>(dev, QVK_NETDEV_ADDR_LEN);
}

/* neighbours: a found entry comes with one reference for the caller */
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *key,
			       struct net_device *dev) QVK_BOUND(neigh_lookup);
void neigh_release(struct neighbour *n) QVK_BOUND(neigh_release);

/* The entry's hardware address; read only under a reference, with software
 * interrupts off, since a softirq may rewrite it. */
static inline const u8 *neigh_ha(const struct neighbour *n)
{
	return reinterpret_cast<const u8 *>(n) + QVK_NEIGH_HA;
}

/*
 * IPv6 neighbour discovery, where the running kernel has it. The table is
 * taken at load from process context: null when IPv6 is not available (not
 * built, its module absent, or disabled at boot); a table taken is given
 * back once at unload, after the hooks that use it are gone.
 */
struct neigh_table *nd_table_get(void) QVK_SYMBOL(nd_table_get);
void nd_table_put(struct neigh_table *tbl) QVK_SYMBOL(nd_table_put);

/* The 16-byte next hop that IPv6 output resolves through the neighbour
 * table for a packet at POST_ROUTING (its route's gateway, or its
 * destination when that is on-link); null for a packet with no route. */
const u8 *skb_ipv6_nexthop(const struct sk_buff *skb) QVK_BOUND(skb_ipv6_nexthop);

/* netfilter */
int nf_register_hook(struct nf_hook_ops *ops) QVK_SYMBOL(nf_register_hook);
void nf_unregister_hook(struct nf_hook_ops *ops) QVK_SYMBOL(nf_unregister_hook);

/* timers */
void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer,
			  enum hrtimer_restart (*function)(struct hrtimer *), clockid_t clock,
			  enum hrtimer_mode mode) QVK_SYMBOL(tasklet_hrtimer_init);
int hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
	QVK_SYMBOL(hrtimer_start);
int hrtimer_cancel(struct hrtimer *timer) QVK_SYMBOL(hrtimer_cancel);
void tasklet_kill(struct tasklet_struct *t) QVK_SYMBOL(tasklet_kill);

/* proc and sequence files */
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
					struct proc_dir_entry *parent,
					const struct file_operations *fops,
					void *data) QVK_SYMBOL(proc_create_data);
void proc_remove(struct proc_dir_entry *entry) QVK_SYMBOL(proc_remove);
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
	QVK_SYMBOL(single_open);
int single_release(struct inode *inode, struct file *file) QVK_SYMBOL(single_release);
ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos) QVK_SYMBOL(seq_read);
loff_t seq_lseek(struct file *file, loff_t offset, int whence) QVK_SYMBOL(seq_lseek);
/* A sequence file of the iterator ops, with a zeroed private block of size
 * bytes (seq_private, seq_file_private) that seq_release_private frees. */
int seq_open_private(struct file *file, const struct seq_operations *ops, int size)
	QVK_SYMBOL(seq_open_private);
int seq_release_private(struct inode *inode, struct file *file) QVK_SYMBOL(seq_release_private);
void *seq_private(struct seq_file *m) QVK_SYMBOL(seq_private);
void *seq_file_private(struct file *file) QVK_SYMBOL(seq_file_private);
int seq_write(struct seq_file *m, const void *data, size_t len) QVK_SYMBOL(seq_write);
int seq_puts(struct seq_file *m, const char *s) QVK_SYMBOL(seq_puts);
int seq_printf(struct seq_file *m, const char *fmt, ...) QVK_SYMBOL(seq_printf) QVK_PRINTF(2, 3);

/* user memory: returns the number of bytes that could not be copied */
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
	QVK_SYMBOL(copy_from_user);

/* the kernel's own conversion rules, not the C library's */
int sscanf(const char *buf, const char *fmt, ...) QVK_SYMBOL(sscanf) QVK_SCANF(2, 3);
/* base 0: 0x for hexadecimal, a leading 0 for octal; one trailing newline
 * allowed; 0, -EINVAL for no number, -ERANGE for one that does not fit */
int kstrtouint(const char *s, unsigned int base, unsigned int *res) QVK_SYMBOL(kstrtouint);

} /* namespace kernel */
