// Reading /proc/quorvane: the header, the host lines, their order, and how
// the text is handed out across reads, seeks and regrowth of the buffer.
#include "proc_fixture.h"

namespace qvtest {
namespace {

using Listing = ProcTest;

TEST_F(Listing, EmptyTableGivesExactlyTheHeader)
{
	EXPECT_EQ(std::strlen(header), 121u);
	EXPECT_EQ(cat(), header);

	int fd = open_read(); // and end of file right after it
	EXPECT_EQ(read_n(fd, 121), header);
	hosted::UserBuffer buf(16);
	EXPECT_EQ(hosted::vfs_read(fd, buf.ptr(), 16), 0);
	EXPECT_EQ(hosted::vfs_read(fd, buf.ptr(), 16), 0);
	hosted::vfs_close(fd);
}

TEST_F(Listing, ALineHoldsTwelveValuesEachFollowedByTwoBlanks)
{
	Shown s;
	s.online_timer = 6;
	s.ageing_timer = 2;
	s.rx_bytes = 999;
	s.tx_bytes = 300;
	s.rx_rate = 199;
	s.max_rx_rate = 300;
	s.max_tx_rate = 150;
	add_shown({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, s);

	const std::string want =
		"00:1A:2B:3C:4D:5E  br-lan  0  1  6  2  999  300  199  0  300  150  \n";
	EXPECT_EQ(want.size(), 68u);
	EXPECT_EQ(cat(), header + want);
}

TEST_F(Listing, MacBytesKeepLeadingZerosAndUppercaseLetters)
{
	add({0x0a, 0x01, 0x00, 0xab, 0xcd, 0xef}, "ra0");
	EXPECT_EQ(cat(), std::string(header) + "0A:01:00:AB:CD:EF  ra0  1  1  0  0  0  0  0  0  0  0  \n");
}

TEST_F(Listing, WideValuesPrintInFull)
{
	Shown s;
	s.online_timer = (u64{1} << 32) + 6;
	s.ageing_timer = UINT32_MAX;
	s.rx_bytes = u64{1} << 32;
	s.tx_bytes = UINT64_MAX;
	s.rx_rate = UINT32_MAX;
	s.tx_rate = 1u << 31;
	s.max_rx_rate = UINT32_MAX;
	s.max_tx_rate = 1u << 31;
	add_shown({0x02, 0, 0, 0, 0, 0x01}, s);
	EXPECT_EQ(cat(), std::string(header) +
				 "02:00:00:00:00:01  br-lan  0  1  4294967302  4294967295  4294967296  "
				 "18446744073709551615  4294967295  2147483648  4294967295  2147483648  \n");
}

TEST_F(Listing, BucketOrderThenNewestFirstUnchangedByARefresh)
{
	// Buckets: d8:50:e6:01:02:03 is 15, 00:11:22:33:44:55 and aa:bb:cc:dd:ee:ff
	// share 8, 00:00:00:00:00:01 is 0.
	add({0xd8, 0x50, 0xe6, 0x01, 0x02, 0x03}, "br-lan");
	add({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "br-lan");
	add({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, "br-lan");
	add({0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, "br-lan");
	add({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "rai0"); // refresh of the older one

	const std::string want = std::string(header) +
				 "00:00:00:00:00:01  br-lan  0  1  0  0  0  0  0  0  0  0  \n"
				 "AA:BB:CC:DD:EE:FF  br-lan  0  1  0  0  0  0  0  0  0  0  \n"
				 "00:11:22:33:44:55  rai0  1  1  0  0  0  0  0  0  0  0  \n"
				 "D8:50:E6:01:02:03  br-lan  0  1  0  0  0  0  0  0  0  0  \n";
	EXPECT_EQ(cat(), want);
}

class ListingChunks : public Listing, public ::testing::WithParamInterface<size_t> {};

TEST_P(ListingChunks, ReadsOfAnySizeGiveTheTextOfOneLargeRead)
{
	for (unsigned i = 0; i < 90; i++) { // about 6 KB, more than the first buffer
		Shown s;
		s.rx_bytes = u64{i} * 1000003;
		s.tx_rate = i;
		add_shown({0x02, 0x00, 0x00, 0x00, static_cast<u8>(i), static_cast<u8>(i * 13)}, s);
	}
	std::string whole = cat();
	EXPECT_EQ(whole, expected_listing());
	EXPECT_EQ(cat(GetParam()), whole);
}

INSTANTIATE_TEST_SUITE_P(Chunks, ListingChunks, ::testing::Values(1, 2, 7, 120, 121, 4095, 4096, 4097));

TEST_F(Listing, ManyHostsFarBeyondTheFirstBufferComeOutWhole)
{
	for (unsigned i = 0; i < 1500; i++) {
		Mac mac{0x02, 0x00, static_cast<u8>(i >> 8), static_cast<u8>(i), 0x10,
			static_cast<u8>(i * 7)};
		ASSERT_NE(add(mac, i % 3 ? "br-lan" : "ra0"), nullptr);
	}
	std::string want = expected_listing();
	ASSERT_GT(want.size(), 16 * 4096u);
	EXPECT_EQ(cat(), want);
	EXPECT_EQ(hosted::seq_largest_buffer(), 4096u); // one page, however long the text
	EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 1501);
}

// The reads of one open follow the table: a host added behind the reader is
// not in this listing, one added ahead of it is.
TEST_F(Listing, OneOpenFollowsTheTableFromWhereItsReadsStand)
{
	// buckets: 00:00:00:00:00:10 is 1, 00:00:00:00:00:01 is 0, d8:50:e6:01:02:03 is 15
	add({0x00, 0, 0, 0, 0, 0x10}, "br-lan");
	std::string before = cat();

	int fd = open_read();
	std::string head = read_n(fd, 130);
	add({0x00, 0, 0, 0, 0, 0x01}, "br-lan");             // behind
	add({0xd8, 0x50, 0xe6, 0x01, 0x02, 0x03}, "br-lan"); // ahead
	EXPECT_EQ(head + read_rest(fd),
		  before + "D8:50:E6:01:02:03  br-lan  0  1  0  0  0  0  0  0  0  0  \n");
	hosted::vfs_close(fd);

	EXPECT_EQ(cat(), expected_listing()); // a new open sees the new host
	EXPECT_NE(expected_listing(), before);
}

TEST_F(Listing, ASeekElsewhereProducesTheTextAfresh)
{
	add({0x02, 0, 0, 0, 0, 0x01}, "br-lan");
	int fd = open_read();
	std::string old_text = read_rest(fd);

	add({0x02, 0, 0, 0, 0, 0x02}, "br-lan");
	std::string now = expected_listing();
	EXPECT_EQ(hosted::vfs_lseek(fd, 0, hosted::seek_set), 0);
	EXPECT_EQ(read_rest(fd), now);

	add({0x02, 0, 0, 0, 0, 0x03}, "br-lan");
	now = expected_listing();
	EXPECT_EQ(hosted::vfs_lseek(fd, 100, hosted::seek_set), 100);
	EXPECT_EQ(read_rest(fd), now.substr(100));
	EXPECT_EQ(hosted::vfs_lseek(fd, -50, hosted::seek_cur), static_cast<loff_t>(now.size() - 50));
	EXPECT_EQ(read_rest(fd), now.substr(now.size() - 50));

	// Past the end: the seek succeeds and reads find end of file.
	EXPECT_EQ(hosted::vfs_lseek(fd, 100000, hosted::seek_set), 100000);
	EXPECT_EQ(read_rest(fd), "");
	hosted::vfs_close(fd);
}

TEST_F(Listing, ASeekToWhereTheReadsStandKeepsTheText)
{
	add({0x02, 0, 0, 0, 0, 0x01}, "br-lan");
	std::string before = cat();
	int fd = open_read();
	std::string head = read_n(fd, 125);
	add({0x02, 0, 0, 0, 0, 0x02}, "br-lan");
	EXPECT_EQ(hosted::vfs_lseek(fd, 125, hosted::seek_set), 125);
	EXPECT_EQ(hosted::vfs_lseek(fd, 0, hosted::seek_cur), 125);
	EXPECT_EQ(head + read_rest(fd), before);
	hosted::vfs_close(fd);
}

TEST_F(Listing, APositionedReadElsewhereProducesAfreshAndKeepsThePosition)
{
	add({0x02, 0, 0, 0, 0, 0x01}, "br-lan");
	int fd = open_read();
	std::string head = read_n(fd, 10);
	add({0x02, 0, 0, 0, 0, 0x02}, "br-lan");
	std::string now = expected_listing();

	hosted::UserBuffer buf(65536);
	ssize_t n = hosted::vfs_pread(fd, buf.ptr(), 65536, 0);
	ASSERT_EQ(n, static_cast<ssize_t>(now.size()));
	EXPECT_EQ(buf.str(static_cast<size_t>(n)), now);
	EXPECT_EQ(hosted::vfs_lseek(fd, 0, hosted::seek_cur), 10); // the file position stayed
	EXPECT_EQ(read_rest(fd), now.substr(10));
	hosted::vfs_close(fd);
}

TEST_F(Listing, BadSeeksAreRefused)
{
	int fd = open_read();
	EXPECT_EQ(hosted::vfs_lseek(fd, 0, hosted::seek_end), -EINVAL);
	EXPECT_EQ(hosted::vfs_lseek(fd, -1, hosted::seek_set), -EINVAL);
	EXPECT_EQ(hosted::vfs_lseek(fd, -1, hosted::seek_cur), -EINVAL);
	EXPECT_EQ(hosted::vfs_lseek(fd, 0, 7), -EINVAL);
	EXPECT_EQ(read_rest(fd), header); // and the file still reads from 0
	hosted::vfs_close(fd);
}

TEST_F(Listing, NoMemoryForTheSequenceFileFailsTheOpen)
{
	hosted::fail_next_single_open(1);
	EXPECT_EQ(hosted::vfs_open(path, hosted::OpenFor::read), -ENOMEM);
	EXPECT_EQ(hosted::vfs_open_files(), 0u);
	EXPECT_EQ(cat(), header);
}

TEST_F(Listing, NoMemoryForTheReadBufferFailsThatReadOnly)
{
	int fd = open_read();
	hosted::fail_next_seq_buffer(1);
	hosted::UserBuffer buf(200);
	EXPECT_EQ(hosted::vfs_read(fd, buf.ptr(), 200), -ENOMEM);
	EXPECT_EQ(read_rest(fd), header);

	hosted::vfs_close(fd);
	EXPECT_EQ(hosted::seq_files_live(), 0u);
}

TEST_F(Listing, AReadIntoMemoryThatCannotBeWrittenFails)
{
	int fd = open_read();
	hosted::UserBuffer nowhere = hosted::UserBuffer::unmapped();
	EXPECT_EQ(hosted::vfs_read(fd, nowhere.ptr(), 100), -EFAULT);
	hosted::UserBuffer small(50); // only 50 of 100 bytes can be written
	EXPECT_EQ(hosted::vfs_read(fd, small.ptr(), 50), 50);
	EXPECT_EQ(small.str(50), std::string(header).substr(0, 50));
	hosted::vfs_close(fd);
}

// A host deleted and another added by softirq work at every point of a read
// where software interrupts can come: each listing is one whole state, and
// with module memory watched no record is touched outside the table lock.
TEST_F(Listing, SoftirqWorkDuringAReadNeverTearsTheListing)
{
	// All three share bucket 8. On 3.10's seq_read (the hosted default) a
	// read of 7 bytes holds one line and the cursor stands on it, so
	// wherever the work comes, the listing is the table before it or after.
	const Mac a{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, b{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
		  c{0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
	for (unsigned k = 1;; k++) {
		unload();
		hosted::reset();
		hosted::watch_module_memory(true);
		load();
		add(a, "br-lan");
		add(b, "br-lan");
		std::string before = expected_listing();
		hosted::interrupt_at(k, [&] {
			del(b);
			add(c, "br-lan");
		});
		std::string got = cat(7);
		bool fired = hosted::interrupt_fired();
		hosted::clear_interrupt();
		std::string after = expected_listing();
		if (!fired) {
			EXPECT_EQ(got, before);
			EXPECT_GT(k, 3u);
			break;
		}
		EXPECT_TRUE(got == before || got == after) << "interrupt at call " << k << ":\n" << got;
	}
}

} // namespace
} // namespace qvtest
