/*
 * The host table: bucket function, addition, deletion, and the table's
 * creation and release (the lookup is inline in quorvane.h).
 */
#include "quorvane.h"

using namespace kernel;

struct quorvane_entry **quorvane_table;
spinlock_t quorvane_lock;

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
	for (unsigned i = 0; i < QUORVANE_HASH_SIZE; i++)
		quorvane_table[i] = nullptr;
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
}
