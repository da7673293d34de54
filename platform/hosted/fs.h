// The objects the hosted kernel's file code shares: proc entries, inodes,
// open files and sequence files. Module code sees them only as opaque
// pointers; tests and the sim use files.h.
#pragma once

#include <string>

#include "files.h"

// A file in /proc.
struct proc_dir_entry {
	std::string name;
	umode_t mode; // type and permission bits
	const struct file_operations *fops;
	void *data;
	struct inode *inode;
	int running; // handlers of this entry in progress
	bool removed;
};

struct inode {
	umode_t mode;
	struct proc_dir_entry *entry;
};

struct file {
	struct inode *inode;
	const struct file_operations *fops;
	bool readable;
	bool writable;
	loff_t pos;
	void *private_data; // the sequence file, after single_open
	bool released;      // release already ran (the entry was removed)
};

namespace hosted {

// procfs.cpp
struct proc_dir_entry *proc_lookup(const std::string &path);
// Opens of an entry run through these, so that removal can wait for and close them.
void proc_enter(struct proc_dir_entry *e);
void proc_leave(struct proc_dir_entry *e);

// vfs.cpp: runs the release handler of every file of a removed entry.
void vfs_rundown(struct proc_dir_entry *e);

// uaccess.cpp
unsigned long copy_to_user(char *to, const void *from, unsigned long n);

// The calling context may sleep: process context, software interrupts on.
bool may_sleep();

} // namespace hosted
