/*
 * /proc/quorvane: the host listing on read, the delete command on write;
 * /proc/quorvane_stats: the table's figures. Reads, seeks and closes go to
 * the kernel's sequence-file service; the module supplies the texts and the
 * write handler.
 */
#pragma once

#include "core/quorvane.h"

#define QUORVANE_PROC_NAME "quorvane"
#define QUORVANE_PROC_MODE 0644 /* all may read, only root may delete hosts */

extern struct proc_dir_entry *quorvane_proc;
extern const struct file_operations quorvane_fops;

/* Creating and removing the proc file: at set-up after the table exists,
 * and at unload before the table is freed. */
void quorvane_proc_create(void);
void quorvane_proc_remove(void);

/* /proc/quorvane_stats, created after the listing and removed before it. */
#define QUORVANE_STATS_NAME "quorvane_stats"
#define QUORVANE_STATS_MODE 0444

extern struct proc_dir_entry *quorvane_stats_proc;
extern const struct file_operations quorvane_stats_fops;
void quorvane_stats_create(void);
void quorvane_stats_remove(void);

/* The listing: a sequence file whose cursor follows the table's changes. */
void quorvane_listing_init(void);
int quorvane_proc_open(struct inode *inode, struct file *file);
int quorvane_proc_release(struct inode *inode, struct file *file);

ssize_t quorvane_proc_write(struct file *file, const char *buf, size_t count, loff_t *pos);
