// The hosted kernel's file services on their own: dispatch to file
// operations, permissions, user memory, and the faults it reports.
#include "hosted/files.h"
#include "support/kernel_test.h"

namespace qvtest {
namespace {

// Leaves 4 + 5 = 9 bytes, "abc\n42-x\n", the count and text the first test reads back.
int show_text(struct seq_file *m, void *)
{
	kernel::seq_puts(m, "abc\n");
	kernel::seq_printf(m, "%d-%s\n", 42, "x");
	return 0;
}

// single_open goes with the single_release in the table below, which frees what it set up for this
// open.
int open_seq(struct inode *, struct file *f) { return kernel::single_open(f, show_text, nullptr); }

// Read-only operations: no write and no seek slot.
const struct file_operations read_only_fops = {
	.owner = nullptr,
	.llseek = nullptr,
	.read = kernel::seq_read,
	.write = nullptr,
	.poll = nullptr,
	.unlocked_ioctl = nullptr,
	.mmap = nullptr,
	.open = open_seq,
	.flush = nullptr,
	.release = kernel::single_release,
	.fsync = nullptr,
};

// A text of one record larger than a page: seq_read doubles its buffer and
// runs the record again until it fits.
std::string big_text()
{
	std::string s;
	// Ten lines of 7 bytes, 90 of 8 and 900 of 9 make 8890; 111 more of 10 end the loop at exactly
	// 10000. That is too much for 8192 bytes and fits in 16384.
	for (int i = 0; s.size() < 10000; i++)
		s += "line " + std::to_string(i) + "\n";
	return s;
}

int show_big(struct seq_file *m, void *)
{
	// One call puts the whole text, so it is a single record that seq_read cannot split between
	// two buffers.
	kernel::seq_puts(m, big_text().c_str());
	return 0;
}

int open_big(struct inode *, struct file *f) { return kernel::single_open(f, show_big, nullptr); }

const struct file_operations big_fops = {
	.owner = nullptr,
	.llseek = kernel::seq_lseek,
	.read = kernel::seq_read,
	.write = nullptr,
	.poll = nullptr,
	.unlocked_ioctl = nullptr,
	.mmap = nullptr,
	.open = open_big,
	.flush = nullptr,
	.release = kernel::single_release,
	.fsync = nullptr,
};

// An iterator whose next forgets to move the position.
void *stuck_start(struct seq_file *, loff_t *pos) { return *pos < 3 ? reinterpret_cast<void *>(1) : nullptr; }
// The 1 is only a non-null token that stuck_show never looks at. As *pos stays where it was, the
// end at 3 is reached only if the caller moves the position itself.
void *stuck_next(struct seq_file *, void *, loff_t *pos) { return *pos < 3 ? reinterpret_cast<void *>(1) : nullptr; }
void stuck_stop(struct seq_file *, void *) {}
int stuck_show(struct seq_file *m, void *)
{
	kernel::seq_puts(m, "x\n");
	return 0;
}
const struct seq_operations stuck_ops = {
	.start = stuck_start, .stop = stuck_stop, .next = stuck_next, .show = stuck_show};
// No private bytes are asked for, but the open still has to be paired with seq_release_private.
int open_stuck(struct inode *, struct file *f) { return kernel::seq_open_private(f, &stuck_ops, 0); }

const struct file_operations stuck_fops = {
	.owner = nullptr,
	.llseek = kernel::seq_lseek,
	.read = kernel::seq_read,
	.write = nullptr,
	.poll = nullptr,
	.unlocked_ioctl = nullptr,
	.mmap = nullptr,
	.open = open_stuck,
	.flush = nullptr,
	.release = kernel::seq_release_private,
	.fsync = nullptr,
};

class HostedFiles : public KernelTest {
protected:
	// Taking the faults also clears them, so each call covers what was reported since the one
	// before and a test can call it after every step. A failed ASSERT leaves this helper only; the
	// test goes on.
	void expect_one_fault(const char *part)
	{
		auto f = hosted::take_faults();
		ASSERT_EQ(f.size(), 1u);
		EXPECT_NE(f[0].find(part), std::string::npos) << f[0];
	}
};

TEST_F(HostedFiles, MissingSlotsGiveTheKernelsErrors)
{
	struct proc_dir_entry *e =
		kernel::proc_create_data("ro", 0, nullptr, &read_only_fops, nullptr);
	ASSERT_NE(e, nullptr);
	umode_t mode = 0;
	ASSERT_TRUE(hosted::vfs_stat("/proc/ro", &mode));
	EXPECT_EQ(mode, 0100444); // no permission bits: readable by all

	// Root may open for writing in spite of mode 0444, which is what lets the write get as far as
	// the empty slot.
	int fd = hosted::vfs_open("/proc/ro", hosted::OpenFor::read_write);
	ASSERT_GE(fd, 0);
	hosted::UserBuffer buf(64);
	EXPECT_EQ(hosted::vfs_write(fd, buf.ptr(), 1), -EIO); // proc's answer for no write
	EXPECT_EQ(hosted::vfs_lseek(fd, 0, hosted::seek_set), -ESPIPE);
	// The refused write and seek have not moved the position: the read still starts at byte 0.
	EXPECT_EQ(hosted::vfs_read(fd, buf.ptr(), 64), 9);
	EXPECT_EQ(buf.str(9), "abc\n42-x\n");
	hosted::vfs_close(fd);

	fd = hosted::vfs_open("/proc/ro", hosted::OpenFor::write);
	EXPECT_EQ(hosted::vfs_read(fd, buf.ptr(), 64), -EBADF); // not open for reading
	hosted::vfs_close(fd);
	EXPECT_EQ(hosted::vfs_read(fd, buf.ptr(), 64), -EBADF); // closed

	hosted::set_user(hosted::User::nobody);
	EXPECT_EQ(hosted::vfs_open("/proc/ro", hosted::OpenFor::write), -EACCES);
	kernel::proc_remove(e);
}

TEST_F(HostedFiles, ProcEntriesAreCreatedOnceAndRemovedOnce)
{
	struct proc_dir_entry *e =
		kernel::proc_create_data("x", 0600, nullptr, &read_only_fops, nullptr);
	ASSERT_NE(e, nullptr);
	// The refused second creation leaves the first entry in place, so removing e below still
	// brings the count to 0.
	EXPECT_EQ(kernel::proc_create_data("x", 0600, nullptr, &read_only_fops, nullptr), nullptr);
	expect_one_fault("already registered");

	kernel::proc_remove(nullptr); // nothing
	kernel::proc_remove(e);
	EXPECT_EQ(hosted::proc_entries(), 0u);
	kernel::proc_remove(e);
	expect_one_fault("already removed");

	// Just one creation fails, and it leaves the name free for the next.
	hosted::fail_next_proc_create(1);
	EXPECT_EQ(kernel::proc_create_data("x", 0600, nullptr, &read_only_fops, nullptr), nullptr);
	EXPECT_NE(kernel::proc_create_data("x", 0600, nullptr, &read_only_fops, nullptr), nullptr);
}

TEST_F(HostedFiles, SleepingServicesUnderTheLockAreFaults)
{
	spinlock_t lock;
	kernel::spin_lock_init(&lock);
	char to[4];
	hosted::UserBuffer from(std::string("abcd"));

	kernel::spin_lock_bh(&lock);
	// Source and length are both good here, so the lock held is the only thing to report.
	kernel::copy_from_user(to, from.ptr(), 4);
	kernel::spin_unlock_bh(&lock);
	expect_one_fault("copy_from_user may sleep");

	kernel::spin_lock_bh(&lock);
	struct proc_dir_entry *e =
		kernel::proc_create_data("y", 0644, nullptr, &read_only_fops, nullptr);
	kernel::spin_unlock_bh(&lock);
	expect_one_fault("proc_create_data may sleep");
	// Removed only after the unlock, since removal may sleep as well.
	kernel::proc_remove(e);
}

TEST_F(HostedFiles, CopyFromUserStopsAtTheFirstUnmappedByte)
{
	hosted::UserBuffer four(std::string("abcd"));
	char to[8];
	// The filler shows which bytes the copy touched: copied, zeroed or left alone.
	std::memset(to, 'z', sizeof(to));
	EXPECT_EQ(kernel::copy_from_user(to, four.ptr(), 4), 0u);
	EXPECT_EQ(std::string(to, 4), "abcd");

	std::memset(to, 'z', sizeof(to));
	// From the second byte on, "bcd" is mapped. The result counts the bytes not copied, 6 - 3 = 3;
	// to[3] to to[5] are zeroed and to[6] keeps its 'z'.
	EXPECT_EQ(kernel::copy_from_user(to, four.ptr() + 1, 6), 3u); // 3 readable, 3 not
	EXPECT_EQ(std::string(to, 7), std::string("bcd\0\0\0z", 7));

	hosted::UserBuffer none = hosted::UserBuffer::unmapped();
	std::memset(to, 'z', sizeof(to));
	EXPECT_EQ(kernel::copy_from_user(to, none.ptr(), 5), 5u);
	// The length is given because the text holds NUL bytes, at which a plain C string would end.
	EXPECT_EQ(std::string(to, 6), std::string("\0\0\0\0\0z", 6));

	int on_stack = 0; // kernel memory is not the user's
	EXPECT_EQ(kernel::copy_from_user(to, &on_stack, sizeof(on_stack)), sizeof(on_stack));
}

TEST_F(HostedFiles, SeqWritesOutsideTheShowFunctionAreFaults)
{
	struct proc_dir_entry *e =
		kernel::proc_create_data("z", 0644, nullptr, &read_only_fops, nullptr);
	int fd = hosted::vfs_open("/proc/z", hosted::OpenFor::read);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(kernel::seq_puts(nullptr, "x"), -1);
	expect_one_fault("not a sequence file");
	hosted::vfs_close(fd);
	kernel::proc_remove(e);
}

// Reads to the end in steps of up to 1000 bytes. A failed read is added to the text as "<error
// N>", so a caller can compare success and failure alike as one string.
std::string read_all(const char *path)
{
	int fd = hosted::vfs_open(path, hosted::OpenFor::read);
	hosted::UserBuffer buf(1000);
	std::string text;
	ssize_t n;
	while ((n = hosted::vfs_read(fd, buf.ptr(), 1000)) > 0)
		text += buf.str(static_cast<size_t>(n));
	if (n < 0)
		text += "<error " + std::to_string(n) + ">";
	hosted::vfs_close(fd);
	return text;
}

// Both kernels grow the buffer for a record larger than a page; on a memory
// without blocks above one page only 3.10's kmalloc fails (the current
// kernel's kvmalloc falls back to pages mapped together).
TEST_F(HostedFiles, ARecordLargerThanAPageGrowsTheBuffer)
{
	struct proc_dir_entry *e = nullptr;
	for (auto k : {hosted::SeqKernel::linux_3_10, hosted::SeqKernel::current}) {
		// The round before left its entry registered and the one-page limit set; each kernel has
		// to start without them.
		hosted::reset();
		e = kernel::proc_create_data("big", 0444, nullptr, &big_fops, nullptr);
		hosted::set_seq_kernel(k);
		EXPECT_EQ(read_all("/proc/big"), big_text());
		EXPECT_EQ(hosted::seq_largest_buffer(), 16384u);
		EXPECT_GE(hosted::seq_show_calls(), 3u); // at 4, 8 and 16 KiB
		hosted::set_contiguous_limit(4096);
		// -12 is -ENOMEM. The first doubling, to 8192 bytes, is already over the limit, so on 3.10
		// the very first read fails and no text comes before the error.
		EXPECT_EQ(read_all("/proc/big"),
			  k == hosted::SeqKernel::linux_3_10 ? "<error -12>" : big_text());
	}
	kernel::proc_remove(e);
}

TEST_F(HostedFiles, AnIteratorWhoseNextKeepsThePositionIsAFault)
{
	struct proc_dir_entry *e = kernel::proc_create_data("stuck", 0444, nullptr, &stuck_fops, nullptr);
	hosted::set_seq_kernel(hosted::SeqKernel::current);
	// The text is not compared: what counts is that the read comes to an end and reports the
	// fault.
	read_all("/proc/stuck");
	auto f = hosted::take_faults();
	// Not expect_one_fault, as the fault may be reported at more than one step.
	ASSERT_FALSE(f.empty());
	EXPECT_NE(f[0].find("did not update the position index"), std::string::npos) << f[0];
	kernel::proc_remove(e);
}

} // namespace
} // namespace qvtest
