/*
 * The host listing: a header line, then one line per record in bucket and
 * chain order. The sequence-file service may call this again from the start
 * with a larger buffer, so every call writes the whole text.
 */
#include "proc.h"
#include "proc/listing_format.h"

using namespace kernel;

static const char quorvane_proc_header[] = QUORVANE_LISTING_HEADER;

static void quorvane_proc_show_entry(struct seq_file *m, const struct quorvane_entry *e)
{
	seq_printf(m,
		   "%02X:%02X:%02X:%02X:%02X:%02X  %s  %d  %d  %llu  %u  %llu  %llu  %u  %u  %u  "
		   "%u  \n",
		   e->mac[0], e->mac[1], e->mac[2], e->mac[3], e->mac[4], e->mac[5], e->ifname,
		   e->is_ap, e->assoc, e->online_timer, e->ageing_timer, e->rx_bytes, e->tx_bytes,
		   e->rx_rate, e->tx_rate, e->max_rx_rate, e->max_tx_rate);
}

/*
 * Each bucket is walked under the table lock: no hook or sampler run can get
 * between the halves of a 64-bit counter or into the middle of a line, and
 * no record can be unlinked or freed while the walk stands on it. The lock
 * is let go between buckets, so a long listing holds software interrupts
 * off for one chain at a time, not for the whole table; nothing is carried
 * from one bucket to the next.
 */
int quorvane_proc_show(struct seq_file *m, void *)
{
	seq_puts(m, quorvane_proc_header);
	for (unsigned i = 0; i < QUORVANE_HASH_SIZE; i++) {
		quorvane_table_lock lock;

		for (const struct quorvane_entry *e = quorvane_table[i]; e; e = e->node.next)
			quorvane_proc_show_entry(m, e);
	}
	return 0;
}
