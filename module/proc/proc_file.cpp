/*
 * The proc file itself: its operations, its creation and removal. Opening
 * and releasing it are the listing's (listing.cpp).
 */
#include "proc.h"

using namespace kernel;

struct proc_dir_entry *quorvane_proc;

/* No poll, ioctl, mmap, flush or fsync: a text to read and a command to write. */
const struct file_operations quorvane_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = quorvane_proc_write,
	.poll = nullptr,
	.unlocked_ioctl = nullptr,
	.mmap = nullptr,
	.open = quorvane_proc_open,
	.flush = nullptr,
	.release = quorvane_proc_release,
	.fsync = nullptr,
};

/* A failed creation leaves the handle empty; the module runs on without
 * the file, and removal then removes nothing. */
void quorvane_proc_create(void)
{
	quorvane_listing_init();
	quorvane_proc = proc_create_data(QUORVANE_PROC_NAME, QUORVANE_PROC_MODE, nullptr,
					 &quorvane_fops, nullptr);
}

/* Once this returns, no handler of the file runs or can begin. */
void quorvane_proc_remove(void)
{
	proc_remove(quorvane_proc);
	quorvane_proc = nullptr;
}
