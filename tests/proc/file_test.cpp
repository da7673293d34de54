// /proc/quorvane as a file: its mode and operations, who may open it, and
// its life with the module.
#include "proc_fixture.h"

namespace qvtest {
namespace {

using ProcFile = ProcTest;

TEST_F(ProcFile, IsARegularFileReadableByAllWritableByRoot)
{
	umode_t mode = 0;
	ASSERT_TRUE(hosted::vfs_stat(path, &mode));
	EXPECT_EQ(mode, 0100644);
	EXPECT_EQ(hosted::proc_entries(), 2u); // with /proc/quorvane_stats
}

TEST_F(ProcFile, NobodyMayReadButNotWrite)
{
	const Mac mac{0x02, 0, 0, 0, 0, 0x01};
	add(mac, "br-lan");
	std::string as_root = cat();

	hosted::set_user(hosted::User::nobody);
	EXPECT_EQ(cat(), as_root);
	EXPECT_EQ(hosted::vfs_open(path, hosted::OpenFor::write), -EACCES);
	EXPECT_EQ(hosted::vfs_open(path, hosted::OpenFor::read_write), -EACCES);
	EXPECT_NE(find(mac), nullptr);
	EXPECT_EQ(hosted::seq_files_live(), 0u);

	hosted::set_user(hosted::User::root);
	EXPECT_EQ(write("02:00:00:00:00:01"), 17);
	EXPECT_EQ(find(mac), nullptr);
}

TEST_F(ProcFile, EveryOpenIsReleased)
{
	for (int i = 0; i < 3; i++) {
		cat();
		write("02:00:00:00:00:01");
	}
	EXPECT_EQ(hosted::seq_files_live(), 0u);
	EXPECT_EQ(hosted::vfs_open_files(), 0u);
	EXPECT_EQ(hosted::alloc_stats().blocks, 2u); // the table and its index: the proc file allocates none
}

TEST_F(ProcFile, AbsentAfterUnloadAndBackAfterALoad)
{
	unload();
	umode_t mode;
	EXPECT_FALSE(hosted::vfs_stat(path, &mode));
	EXPECT_EQ(hosted::vfs_open(path, hosted::OpenFor::read), -ENOENT);
	EXPECT_EQ(hosted::proc_entries(), 0u);
	load();
	EXPECT_TRUE(hosted::vfs_stat(path, &mode));
	EXPECT_EQ(cat(), header);
}

// Unloading with the file open: the open is released at removal, no handler
// runs afterwards, and the table goes with nothing left reaching it.
TEST_F(ProcFile, AnOpenFileOutlivesTheModuleHarmlessly)
{
	add({0x02, 0, 0, 0, 0, 0x01}, "br-lan");
	int reader = open_read();
	read_n(reader, 10);
	int writer = hosted::vfs_open(path, hosted::OpenFor::write);
	ASSERT_GE(writer, 0);
	size_t shows = hosted::seq_show_calls();

	unload();
	EXPECT_EQ(hosted::seq_files_live(), 0u);
	hosted::UserBuffer buf(100);
	EXPECT_EQ(hosted::vfs_read(reader, buf.ptr(), 100), -EIO);
	EXPECT_EQ(hosted::vfs_lseek(reader, 0, hosted::seek_set), -EIO);
	hosted::UserBuffer cmd(std::string("02:00:00:00:00:01"));
	EXPECT_EQ(hosted::vfs_write(writer, cmd.ptr(), 17), -EIO);
	EXPECT_EQ(hosted::seq_show_calls(), shows);
	EXPECT_EQ(hosted::vfs_close(reader), 0);
	EXPECT_EQ(hosted::vfs_close(writer), 0);
	EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
}

TEST_F(ProcFile, AFailedCreationStillLoadsCountsAndUnloads)
{
	unload();
	log();
	hosted::fail_next_proc_create(1);
	load();
	EXPECT_EQ(quorvane_proc, nullptr);
	umode_t mode;
	EXPECT_FALSE(hosted::vfs_stat(path, &mode));
	EXPECT_EQ(hosted::vfs_open(path, hosted::OpenFor::read), -ENOENT);

	quorvane_entry *e = add({0x02, 0, 0, 0, 0, 0x01}, "br-lan");
	ASSERT_NE(e, nullptr);
	kernel::spin_lock_bh(&quorvane_lock);
	e->tx_bytes += 84;
	kernel::spin_unlock_bh(&quorvane_lock);
	unload();
	EXPECT_EQ(log(), (std::vector<std::string>{"quorvane.ko installed ",
						   "quorvane_add_entry: adding 02:00:00:00:00:01.",
						   "quorvane.ko uninstalled"}));
	EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
	load(); // and the next load has its file again
	EXPECT_TRUE(hosted::vfs_stat(path, &mode));
}

} // namespace
} // namespace qvtest
