/*
 * The host table: bucket function, lookup, addition, deletion, and the
 * table's creation and release.
 */
#include "quorvane.h"

using namespace kernel;

struct quorvane_entry **quorvane_table;
spinlock_t quorvane_lock;

#define QUORVANE_MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define QUORVANE_MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

static inline u32 quorvane_le32(const u8 *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

/* Top four bits of (bytes 2..5) - (bytes 0..3) << 2, both read little-endian. */
static inline u32 quorvane_bucket(const u8 *mac)
{
	u32 a = quorvane_le32(mac);
	u32 b = quorvane_le32(mac + 2);

	return (b - (a << 2)) >> 28;
}

u32 quorvane_mac_hash(const u8 *mac)
{
	return quorvane_bucket(mac);
}

/*
 * A MAC as one 32-bit and one 16-bit word, so a chain step compares two
 * words instead of six bytes. The loads go through the compiler's memcpy,
 * which becomes plain (unaligned where need be) loads on both targets.
 */
struct quorvane_mac_key {
	u32 hi;
	u16 lo;
};

static inline struct quorvane_mac_key quorvane_key(const u8 *mac)
{
	struct quorvane_mac_key k;

	__builtin_memcpy(&k.hi, mac, 4);
	__builtin_memcpy(&k.lo, mac + 4, 2);
	return k;
}

struct quorvane_entry *quorvane_find_entry(const u8 *mac)
{
	const struct quorvane_mac_key key = quorvane_key(mac);
	struct quorvane_entry *e = quorvane_table[quorvane_bucket(mac)];

	for (; e; e = e->node.next) {
		const struct quorvane_mac_key k = quorvane_key(e->mac);

		if (k.hi == key.hi && k.lo == key.lo)
			return e;
	}
	return nullptr;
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

struct quorvane_entry *quorvane_add_entry(const u8 *mac, const char *name)
{
	struct quorvane_entry *e = quorvane_find_entry(mac);
	bool fresh = false;

	if (quorvane_mac_refused(mac))
		return nullptr;
	if (quorvane_name_is_lo(name))
		return nullptr;

	if (e) {
		printk("quorvane_add_entry: " QUORVANE_MAC_FMT " already exists.\n",
		       QUORVANE_MAC_ARGS(mac));
	} else {
		printk("quorvane_add_entry: adding " QUORVANE_MAC_FMT ".\n", QUORVANE_MAC_ARGS(mac));
		e = static_cast<struct quorvane_entry *>(kmalloc(sizeof(*e), GFP_ATOMIC));
		if (!e) {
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
	if (fresh)
		quorvane_link_entry(&quorvane_table[quorvane_mac_hash(mac)], e);
	return e;
}

int quorvane_del_entry(const u8 *mac)
{
	struct quorvane_entry *e = quorvane_find_entry(mac);

	if (!e)
		return 0;
	printk("quorvane_del_entry: deleting " QUORVANE_MAC_FMT ".\n", QUORVANE_MAC_ARGS(mac));
	quorvane_unlink_entry(e);
	kfree(e);
	return 0;
}

void quorvane_table_create(void)
{
	spin_lock_init(&quorvane_lock);
	quorvane_table = static_cast<struct quorvane_entry **>(
		kmalloc(QUORVANE_HASH_SIZE * sizeof(*quorvane_table), GFP_KERNEL));
	if (!quorvane_table)
		return;
	for (int i = 0; i < QUORVANE_HASH_SIZE; i++)
		quorvane_table[i] = nullptr;
}

/* Runs once nothing else can reach the table. */
void quorvane_table_free(void)
{
	if (!quorvane_table)
		return;
	for (int i = 0; i < QUORVANE_HASH_SIZE; i++) {
		struct quorvane_entry *e = quorvane_table[i];

		while (e) {
			struct quorvane_entry *next = e->node.next;

			kfree(e);
			e = next;
		}
	}
	kfree(quorvane_table);
	quorvane_table = nullptr;
}
