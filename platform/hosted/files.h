// The hosted kernel's files: the proc file system, a small VFS that user
// space reaches through open/read/write/lseek/close with credentials, user
// memory that can fault, and the sequence-file service. This header is the
// control side that tests and quorvane-sim use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hosted.h"

namespace hosted {

// ---- credentials ----------------------------------------------------------------
// Whose credentials the following opens use: root may open anything, nobody
// only what the mode bits give others.
enum class User { root, nobody };
void set_user(User u);
User current_user();

// ---- user memory ------------------------------------------------------------------
// A block of the calling process's memory. The kernel reaches it only through
// copy_from_user and copy_to_user, which stop at the first byte outside the
// block's mapped part.
class UserBuffer {
public:
	explicit UserBuffer(size_t size); // size bytes, readable and writable
	// Exactly these bytes readable (and writable); nothing past them.
	explicit UserBuffer(const std::string &bytes);
	// An address where nothing at all is mapped.
	static UserBuffer unmapped();
	~UserBuffer();
	UserBuffer(const UserBuffer &) = delete;
	UserBuffer &operator=(const UserBuffer &) = delete;

	char *ptr() { return storage_.get(); } // the user address
	std::string str(size_t n) const { return std::string(storage_.get(), n); }
	size_t size() const { return size_; }

private:
	UserBuffer(size_t size, bool mapped);
	std::unique_ptr<char[]> storage_;
	size_t size_;
	bool mapped_;
};

// ---- the VFS ----------------------------------------------------------------------
enum class OpenFor { read, write, read_write };

constexpr int seek_set = 0;
constexpr int seek_cur = 1;
constexpr int seek_end = 2;

// Each returns what the kernel gives user space: a file descriptor or byte
// count, or -errno.
int vfs_open(const std::string &path, OpenFor how);
ssize_t vfs_read(int fd, char *user_buf, size_t count);
ssize_t vfs_pread(int fd, char *user_buf, size_t count, loff_t offset); // file position kept
ssize_t vfs_write(int fd, const char *user_buf, size_t count);
loff_t vfs_lseek(int fd, loff_t offset, int whence);
int vfs_close(int fd);
size_t vfs_open_files();

// The mode of PATH (type and permission bits), or false when it is absent.
bool vfs_stat(const std::string &path, umode_t *mode);

constexpr umode_t mode_type_mask = 0170000;
constexpr umode_t mode_regular = 0100000;

// ---- proc -----------------------------------------------------------------------------
// The next n calls of proc_create_data fail (return none); 0 ends that.
void fail_next_proc_create(unsigned n);
size_t proc_entries();

// ---- sequence files -----------------------------------------------------------------
// Whose seq_read, traverse and seq_lseek the sequence files follow: Linux
// 3.10's (the default, the gateway's kernel) or the current kernel's.
enum class SeqKernel { linux_3_10, current };
void set_seq_kernel(SeqKernel k);
SeqKernel seq_kernel();
// The next n single_open or seq_open_private calls find no memory
// (-ENOMEM); 0 ends that.
void fail_next_single_open(unsigned n);
// The next n allocations of a read buffer by seq_read find no memory; 0 ends that.
void fail_next_seq_buffer(unsigned n);
// A fragmented memory: on 3.10 (kmalloc) a read buffer larger than this
// many bytes cannot be had; 0 (the default) is no limit.
void set_contiguous_limit(size_t bytes);
size_t seq_files_live();     // sequence files opened and not yet released
size_t seq_show_calls();     // show function calls since reset
size_t seq_largest_buffer(); // largest read buffer allocated since reset
// The most records shown in a row while software interrupts stayed off, since reset.
size_t seq_most_shows_bh_off();

} // namespace hosted
