/*
 * The host table: one record per LAN host, keyed by MAC address, in 16
 * fixed hash chains that give the listing its order, and in an index of
 * keyed-hash chains, sized at load, that finds a record in a few steps
 * however many there are.
 *
 * Locking: every lookup, addition, deletion and walk of the table, and every
 * read or update of a record's counters, runs under quorvane_lock. On the
 * target (one processor, no preemption) that lock is just "software
 * interrupts off", so it costs a counter increment on the packet path; it is
 * what keeps a softirq (a packet, a sampler run) out of a process-context
 * walk, deletion or process-sent packet while it is in the middle of one.
 */
#pragma once

#include "kernel.h"

constexpr unsigned QUORVANE_HASH_SIZE = 16;
/* A kernel device name: at most 15 characters and its NUL. The field holds
 * no more, which keeps the record at 128 bytes on a 32-bit CPU: a size class
 * of every kernel's kmalloc, where a 64-byte field made it 176 and, with no
 * 192-byte class on MIPS, a 256-byte object. */
constexpr unsigned QUORVANE_IFNAME_LEN = 16;

struct quorvane_entry;

/* Chain link in the form of the kernel's hash lists. */
struct quorvane_node {
	struct quorvane_entry *next;
	struct quorvane_entry **pprev; /* the pointer that points at this record */
};

struct quorvane_entry {
	struct quorvane_node node;
	struct quorvane_entry *index_next; /* the next record of its index chain */
	u8 mac[ETH_ALEN];
	char ifname[QUORVANE_IFNAME_LEN];
	u32 prev_rx_jiffies;
	u32 prev_tx_jiffies;
	u32 last_rx_jiffies;
	u32 last_tx_jiffies;
	u64 online_timer; /* seconds */
	u32 ageing_timer; /* consecutive sampler runs with tx_rate 0 */
	s32 is_ap;
	s32 assoc;
	u64 prev_rx_bytes;
	u64 prev_tx_bytes;
	u64 rx_bytes; /* towards the host */
	u64 tx_bytes; /* from the host */
	u32 rx_rate; /* bytes per second */
	u32 tx_rate;
	u32 max_rx_rate;
	u32 max_tx_rate;
};

/* The chain heads: QUORVANE_HASH_SIZE first-record pointers. */
extern struct quorvane_entry **quorvane_table;
extern spinlock_t quorvane_lock;

/*
 * The index: 2^bits chain heads, a record's chain chosen by a multiply-shift
 * hash of its MAC with two odd multipliers drawn at load. For any two MACs,
 * the chance that a drawn key puts them in one chain is at most 2 in 2^bits,
 * so a sender who cannot see the key cannot make chains long; nothing the
 * module shows (the listing follows the 16 fixed chains) reveals it.
 */
struct quorvane_index {
	struct quorvane_entry **slots;
	u32 mul_hi;
	u32 mul_lo;
	u32 shift; /* 32 - bits */
	u32 size;  /* 2^bits */
};
extern struct quorvane_index quorvane_index;

/* The index has twice as many chains as the cap allows records, and this
 * many at most and when there is no cap; beyond it chains grow longer,
 * never full. */
constexpr u32 QUORVANE_INDEX_MIN = 16;
constexpr u32 QUORVANE_INDEX_UNCAPPED = 65536;

/* The cap: a frame from a new MAC is not learned while the table holds
 * max_hosts records (0: no cap). Written from process context at any time. */
constexpr u32 QUORVANE_MAX_HOSTS_DEFAULT = 8192;
constexpr u32 QUORVANE_MAX_HOSTS_LIMIT = 1048576;
extern u32 quorvane_max_hosts;

/* ipv6: count IPv6 traffic too. Set at load only; off by default. */
extern bool quorvane_ipv6;
/* The IPv6 neighbour table, held from load to unload while the IPv6 hooks
 * are registered; null otherwise. */
extern struct neigh_table *quorvane_nd_tbl;

extern const struct kernel_param quorvane_params[];
constexpr unsigned QUORVANE_NUM_PARAMS = 2;

/* Counts of what the table refused or could not do, under quorvane_lock. */
struct quorvane_counts {
	unsigned long hosts;          /* records in the table */
	unsigned long refused;        /* frames from a new MAC while the table was full */
	unsigned long no_memory;      /* records that could not be allocated */
	unsigned long arp_miss;       /* egress packets whose next hop had no ARP or ND entry */
	unsigned long log_suppressed; /* packet-path messages the limiter dropped */
};
extern struct quorvane_counts quorvane_counts;

/* A packet-path message may be printed now; counts it when not. Callers
 * hold quorvane_lock. */
bool quorvane_log_allowed(void);

/* Holds quorvane_lock, and with it software interrupts off, for a scope. */
struct quorvane_table_lock : kernel::spin_lock_bh_guard {
	quorvane_table_lock() : spin_lock_bh_guard(&quorvane_lock) {}
};

/*
 * A MAC as one 32-bit and one 16-bit word, so a chain step compares two
 * words instead of six bytes. A packet's address may sit at any alignment
 * (packed loads); a record's sits 4-byte aligned (aligned loads, which on
 * MIPS keep the lookup in registers).
 */
struct quorvane_mac_key {
	u32 hi;
	u16 lo;
};

struct __attribute__((packed, may_alias)) quorvane_mac_packed {
	u32 hi;
	u16 lo;
};

struct __attribute__((may_alias, aligned(4))) quorvane_mac_aligned {
	u32 hi;
	u16 lo;
};

static_assert(__builtin_offsetof(struct quorvane_entry, mac) % 4 == 0, "record MAC alignment");
static_assert(sizeof(void *) != 4 || sizeof(struct quorvane_entry) <= 128,
	      "a record fits one 128-byte kmalloc object on a 32-bit CPU");

static inline struct quorvane_mac_key quorvane_key(const u8 *mac)
{
	const struct quorvane_mac_packed *p = reinterpret_cast<const struct quorvane_mac_packed *>(mac);

	return {p->hi, p->lo};
}

static inline bool quorvane_entry_is(const struct quorvane_entry *e, struct quorvane_mac_key key)
{
	const struct quorvane_mac_aligned *m = reinterpret_cast<const struct quorvane_mac_aligned *>(e->mac);

	return m->hi == key.hi && m->lo == key.lo;
}

/* Top four bits of (bytes 2..5) - (bytes 0..3) << 2, both read little-endian. */
static inline u32 quorvane_bucket(struct quorvane_mac_key key)
{
	bool le = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
	u32 a = le ? key.hi : __builtin_bswap32(key.hi);
	u32 lo = le ? key.lo : __builtin_bswap16(key.lo);
	u32 b = a >> 16 | lo << 16;

	return (b - (a << 2)) >> 28;
}

u32 quorvane_mac_hash(const u8 *mac);

static inline u32 quorvane_index_slot(struct quorvane_mac_key key)
{
	return (key.hi * quorvane_index.mul_hi + (u32)key.lo * quorvane_index.mul_lo) >>
	       quorvane_index.shift;
}

/* Callers hold quorvane_lock. Inline: the hooks' hit path is this loop. */
static inline struct quorvane_entry *quorvane_find_key(struct quorvane_mac_key key)
{
	struct quorvane_entry *e = quorvane_index.slots[quorvane_index_slot(key)];

	for (; e; e = e->index_next)
		if (quorvane_entry_is(e, key))
			return e;
	return nullptr;
}

static inline struct quorvane_entry *quorvane_find_entry(const u8 *mac)
{
	return quorvane_find_key(quorvane_key(mac));
}

struct quorvane_entry *quorvane_add_entry(const u8 *mac, const char *name);
int quorvane_del_entry(const u8 *mac);
/* Moves every open listing off e before a deletion unlinks it (proc/). */
void quorvane_listing_forget(const struct quorvane_entry *e);

/* 0, or -ENOMEM with nothing left allocated. */
int quorvane_table_create(void);
void quorvane_table_free(void);

/* Module frame. */
int quorvane_setup(void);
void quorvane_cleanup(void);
extern "C" int quorvane_module_init(void);
extern "C" void quorvane_module_exit(void);
extern "C" const struct kernel_module quorvane_module;
