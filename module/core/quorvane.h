/*
 * The host table: one record per LAN host, keyed by MAC address, in 16
 * fixed hash chains.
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

#define QUORVANE_HASH_SIZE 16
#define QUORVANE_IFNAME_LEN 64

struct quorvane_entry;

/* Chain link in the form of the kernel's hash lists. */
struct quorvane_node {
	struct quorvane_entry *next;
	struct quorvane_entry **pprev; /* the pointer that points at this record */
};

struct quorvane_entry {
	struct quorvane_node node;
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

u32 quorvane_mac_hash(const u8 *mac);

/* Callers hold quorvane_lock. */
struct quorvane_entry *quorvane_find_entry(const u8 *mac);
struct quorvane_entry *quorvane_add_entry(const u8 *mac, const char *name);
int quorvane_del_entry(const u8 *mac);

void quorvane_table_create(void);
void quorvane_table_free(void);

/* Module frame. */
int quorvane_setup(void);
void quorvane_cleanup(void);
extern "C" int quorvane_module_init(void);
extern "C" void quorvane_module_exit(void);
extern "C" const struct kernel_module quorvane_module;
