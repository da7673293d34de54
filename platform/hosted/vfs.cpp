// A small VFS over the proc entries: open with a permission check, read,
// write and seek through the entry's file operations, close. Every handler
// runs in the caller's process context and is counted on its entry while it
// runs, so that removal of the entry can tell whether one is in progress.
#include <cerrno>
#include <climits>
#include <map>
#include <memory>

#include "fs.h"

namespace hosted {
namespace {

std::map<int, std::unique_ptr<file>> open_files;
User user = User::root;

constexpr umode_t others_read = 0004;
constexpr umode_t others_write = 0002;
constexpr size_t max_rw_count = INT_MAX & ~4095u; // the kernel's cap on one transfer
constexpr int first_fd = 3;

bool permitted(umode_t mode, bool read, bool write)
{
	if (user == User::root)
		return true;
	return (!read || (mode & others_read)) && (!write || (mode & others_write));
}

int lowest_free_fd()
{
	int fd = first_fd;
	while (open_files.count(fd))
		fd++;
	return fd;
}

file *lookup(int fd)
{
	auto it = open_files.find(fd);
	return it == open_files.end() ? nullptr : it->second.get();
}

// Runs one handler of f's entry and checks that it gave software interrupts back.
template <typename Fn> auto run_handler(file *f, const char *what, Fn fn)
{
	proc_dir_entry *e = f->inode->entry;
	proc_enter(e);
	auto result = fn();
	proc_leave(e);
	check_bh_balanced(what);
	return result;
}

bool gone(const file *f) { return f->released || f->inode->entry->removed; }

ssize_t read_at(file *f, char *user_buf, size_t count, loff_t *pos)
{
	if (!f->readable)
		return -EBADF;
	if (gone(f))
		return -EIO;
	if (!f->fops || !f->fops->read)
		return -EINVAL;
	if (*pos < 0)
		return -EINVAL;
	count = std::min(count, max_rw_count);
	return run_handler(f, "a read handler",
			   [&] { return f->fops->read(f, user_buf, count, pos); });
}

ResetHook reset_vfs([] {
	open_files.clear();
	user = User::root;
});

} // namespace

void set_user(User u) { user = u; }
User current_user() { return user; }

int vfs_open(const std::string &path, OpenFor how)
{
	proc_dir_entry *e = proc_lookup(path);
	if (!e)
		return -ENOENT;
	bool read = how != OpenFor::write;
	bool write = how != OpenFor::read;
	if (!permitted(e->mode, read, write))
		return -EACCES;

	auto f = std::make_unique<file>();
	f->inode = e->inode;
	f->fops = e->fops;
	f->readable = read;
	f->writable = write;
	f->pos = 0;
	f->private_data = nullptr;
	f->released = false;
	if (f->fops && f->fops->open) {
		file *raw = f.get();
		int err = run_handler(raw, "an open handler",
				      [&] { return raw->fops->open(raw->inode, raw); });
		if (err)
			return err;
	}
	int fd = lowest_free_fd();
	open_files[fd] = std::move(f);
	return fd;
}

ssize_t vfs_read(int fd, char *user_buf, size_t count)
{
	file *f = lookup(fd);
	if (!f)
		return -EBADF;
	return read_at(f, user_buf, count, &f->pos);
}

ssize_t vfs_pread(int fd, char *user_buf, size_t count, loff_t offset)
{
	file *f = lookup(fd);
	if (!f)
		return -EBADF;
	loff_t pos = offset;
	return read_at(f, user_buf, count, &pos);
}

ssize_t vfs_write(int fd, const char *user_buf, size_t count)
{
	file *f = lookup(fd);
	if (!f || !f->writable)
		return -EBADF;
	if (gone(f))
		return -EIO;
	// proc's own write operation answers for an entry that has none
	if (!f->fops || !f->fops->write)
		return -EIO;
	count = std::min(count, max_rw_count);
	return run_handler(f, "a write handler",
			   [&] { return f->fops->write(f, user_buf, count, &f->pos); });
}

loff_t vfs_lseek(int fd, loff_t offset, int whence)
{
	file *f = lookup(fd);
	if (!f)
		return -EBADF;
	if (gone(f))
		return -EIO;
	if (!f->fops || !f->fops->llseek)
		return -ESPIPE;
	return run_handler(f, "a seek handler",
			   [&] { return f->fops->llseek(f, offset, whence); });
}

int vfs_close(int fd)
{
	file *f = lookup(fd);
	if (!f)
		return -EBADF;
	if (!f->released && f->fops && f->fops->release)
		run_handler(f, "a release handler", [&] { return f->fops->release(f->inode, f); });
	open_files.erase(fd);
	return 0;
}

size_t vfs_open_files() { return open_files.size(); }

bool vfs_stat(const std::string &path, umode_t *mode)
{
	proc_dir_entry *e = proc_lookup(path);
	if (!e)
		return false;
	*mode = e->mode;
	return true;
}

// The entry is gone: each file still open on it is released now, and its
// later reads, writes and seeks fail; closing it only frees it.
void vfs_rundown(struct proc_dir_entry *e)
{
	for (auto &of : open_files) {
		file *f = of.second.get();
		if (f->inode->entry != e || f->released)
			continue;
		if (f->fops && f->fops->release)
			run_handler(f, "a release handler",
				    [&] { return f->fops->release(f->inode, f); });
		f->released = true;
	}
}

} // namespace hosted
