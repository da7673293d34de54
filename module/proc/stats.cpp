/*
 * /proc/quorvane_stats: the table's figures, one "name value" line each, in
 * a fixed order. Read-only: the file has no write operation, so a write
 * fails and changes nothing.
 */
#include "proc.h"

using namespace kernel;

struct proc_dir_entry *quorvane_stats_proc;

static int quorvane_stats_show(struct seq_file *m, void *)
{
	struct quorvane_counts c;
	unsigned long cap;

	{
		quorvane_table_lock lock;

		c = quorvane_counts;
	}
	cap = __atomic_load_n(&quorvane_max_hosts, __ATOMIC_RELAXED);
	seq_printf(m,
		   "hosts %lu\nmax_hosts %lu\nrefused %lu\nno_memory %lu\narp_miss %lu\n"
		   "log_suppressed %lu\n",
		   c.hosts, cap, c.refused, c.no_memory, c.arp_miss, c.log_suppressed);
	return 0;
}

static int quorvane_stats_open(struct inode *, struct file *file)
{
	return single_open(file, quorvane_stats_show, nullptr);
}

const struct file_operations quorvane_stats_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = nullptr,
	.poll = nullptr,
	.unlocked_ioctl = nullptr,
	.mmap = nullptr,
	.open = quorvane_stats_open,
	.flush = nullptr,
	.release = single_release,
	.fsync = nullptr,
};

/* As the listing: a failed creation leaves the module running without it. */
void quorvane_stats_create(void)
{
	quorvane_stats_proc = proc_create_data(QUORVANE_STATS_NAME, QUORVANE_STATS_MODE, nullptr,
					       &quorvane_stats_fops, nullptr);
}

void quorvane_stats_remove(void)
{
	proc_remove(quorvane_stats_proc);
	quorvane_stats_proc = nullptr;
}
