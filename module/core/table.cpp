/*
 * The host table: bucket function, addition, deletion, and the table's
 * creation and release (the lookup is inline in quorvane.h).
 */
#include "quorvane.h"

using namespace kernel;

struct quorvane_entry **quorvane_table;
spinlock_t quorvane_lock;
struct quorvane_index quorvane_index;
struct quorvane_counts quorvane_counts;

bool quorvane_log_allowed(void)
{
	if (net_ratelimit())
		return true;
	quorvane_counts.log_suppressed++;
	return false;
}

#define QUORVANE_MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define QUORVANE_MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

u32 quorvane_mac_hash(const u8 *mac)
{
	return quorvane_bucket(quorvane_key(mac));
}

/* All-zero, broadcast, and every mixture of 0x00 and 0xff bytes. */
static bool quorvane_mac_refused(const u8 *mac)
{
	for (int i = 0; i < ETH_ALEN; i++)
		if (mac[i] != 0x00 && mac[i] != 0xff)
			return false;
	return true;
}

static bool quorvane_name_is_lo(const char *name)
{
	return name[0] == 'l' && name[1] == 'o' && name[2] == '\0';
}

/* Copies the name with its NUL; a name too long for the field is cut. */
static void quorvane_copy_ifname(char *dst, const char *name)
{
	size_t i = 0;

	for (; i < QUORVANE_IFNAME_LEN - 1 && name[i]; i++)
		dst[i] = name[i];
	dst[i] = '\0';
}

static void quorvane_link_entry(struct quorvane_entry **head, struct quorvane_entry *e)
{
	struct quorvane_entry *first = *head;

	e->node.next = first;
	e->node.pprev = head;
	*head = e;
	if (first)
		first->node.pprev = &e->node.next;
}

static void quorvane_unlink_entry(struct quorvane_entry *e)
{
	struct quorvane_entry *next = e->node.next;

	*e->node.pprev = next;
	if (next)
		next->node.pprev = e->node.pprev;
}

static void quorvane_index_link(struct quorvane_entry *e)
{
	struct quorvane_entry **slot =
		&quorvane_index.slots[quorvane_index_slot(quorvane_key(e->mac))];

	e->index_next = *slot;
	*slot = e;
}

/* Deletion is rare and in process context: a walk of one index chain. */
static void quorvane_index_unlink(struct quorvane_entry *e)
{
	struct quorvane_entry **p = &quorvane_index.slots[quorvane_index_slot(quorvane_key(e->mac))];

	while (*p != e)
		p = &(*p)->index_next;
	*p = e->index_next;
}

static bool quorvane_table_full(void)
{
	u32 cap = __atomic_load_n(&quorvane_max_hosts, __ATOMIC_RELAXED);

	return cap && quorvane_counts.hosts >= cap;
}

struct quorvane_entry *quorvane_add_entry(const u8 *mac, const char *name)
{
	struct quorvane_entry *e = quorvane_find_entry(mac);
	bool fresh = false;

	if (quorvane_mac_refused(mac))
		return nullptr;
	if (quorvane_name_is_lo(name))
		return nullptr;

	if (e) {
		if (quorvane_log_allowed())
			printk("quorvane_add_entry: " QUORVANE_MAC_FMT " already exists.\n",
			       QUORVANE_MAC_ARGS(mac));
	} else {
		/* No memory of a refused MAC is kept: each of its frames counts. */
		if (quorvane_table_full()) {
			quorvane_counts.refused++;
			return nullptr;
		}
		if (quorvane_log_allowed())
			printk("quorvane_add_entry: adding " QUORVANE_MAC_FMT ".\n",
			       QUORVANE_MAC_ARGS(mac));
		e = static_cast<struct quorvane_entry *>(kmalloc(sizeof(*e), GFP_ATOMIC));
		if (!e) {
			quorvane_counts.no_memory++;
			if (quorvane_log_allowed())
				printk("quorvane_add_entry: failed to alloc memory.\n");
			return nullptr;
		}
		memset(e, 0, sizeof(*e));
		for (int i = 0; i < ETH_ALEN; i++)
			e->mac[i] = mac[i];
		u32 now = (u32)jiffies;
		e->prev_rx_jiffies = now;
		e->prev_tx_jiffies = now;
		e->last_rx_jiffies = now;
		e->last_tx_jiffies = now;
		fresh = true;
	}

	quorvane_copy_ifname(e->ifname, name);
	e->is_ap = name[0] == 'r' && name[1] == 'a';
	e->assoc = 1;

	/* Complete before any walk can reach it. */
	if (fresh) {
		quorvane_link_entry(&quorvane_table[quorvane_mac_hash(mac)], e);
		quorvane_index_link(e);
		quorvane_counts.hosts++;
	}
	return e;
}

int quorvane_del_entry(const u8 *mac)
{
	struct quorvane_entry *e = quorvane_find_entry(mac);

	if (!e)
		return 0;
	printk("quorvane_del_entry: deleting " QUORVANE_MAC_FMT ".\n", QUORVANE_MAC_ARGS(mac));
	quorvane_listing_forget(e);
	quorvane_unlink_entry(e);
	quorvane_index_unlink(e);
	quorvane_counts.hosts--;
	kfree(e);
	return 0;
}

/* Chains for the cap the table starts with: at least two per record the cap
 * allows (a full table's chains then hold one record or none, mostly, and a
 * few three or four), a power of two, within the index's bounds. */
static u32 quorvane_index_bits(u32 cap)
{
	u32 bits = 4;
	u32 want = cap == 0 || cap >= QUORVANE_INDEX_UNCAPPED / 2 ? QUORVANE_INDEX_UNCAPPED : 2 * cap;

	while ((1u << bits) < want)
		bits++;
	return bits;
}

static_assert(QUORVANE_INDEX_MIN == 1u << 4, "the index's smallest size");

int quorvane_table_create(void)
{
	u32 key[2];
	u32 bits = quorvane_index_bits(__atomic_load_n(&quorvane_max_hosts, __ATOMIC_RELAXED));

	spin_lock_init(&quorvane_lock);
	memset(&quorvane_counts, 0, sizeof(quorvane_counts));
	quorvane_table = static_cast<struct quorvane_entry **>(
		kmalloc(QUORVANE_HASH_SIZE * sizeof(*quorvane_table), GFP_KERNEL));
	if (!quorvane_table)
		return -ENOMEM;
	for (unsigned i = 0; i < QUORVANE_HASH_SIZE; i++)
		quorvane_table[i] = nullptr;

	quorvane_index.size = 1u << bits;
	quorvane_index.shift = 32 - bits;
	quorvane_index.slots = static_cast<struct quorvane_entry **>(
		kmalloc(quorvane_index.size * sizeof(*quorvane_index.slots), GFP_KERNEL));
	if (!quorvane_index.slots) {
		kfree(quorvane_table);
		quorvane_table = nullptr;
		return -ENOMEM;
	}
	for (u32 i = 0; i < quorvane_index.size; i++)
		quorvane_index.slots[i] = nullptr;
	get_random_bytes(key, sizeof(key));
	quorvane_index.mul_hi = key[0] | 1;
	quorvane_index.mul_lo = key[1] | 1;
	return 0;
}

/* Runs once nothing else can reach the table. */
void quorvane_table_free(void)
{
	if (!quorvane_table)
		return;
	for (unsigned i = 0; i < QUORVANE_HASH_SIZE; i++) {
		struct quorvane_entry *e = quorvane_table[i];

		while (e) {
			struct quorvane_entry *next = e->node.next;

			kfree(e);
			e = next;
		}
	}
	kfree(quorvane_table);
	quorvane_table = nullptr;
	kfree(quorvane_index.slots);
	quorvane_index.slots = nullptr;
	quorvane_counts.hosts = 0;
}
