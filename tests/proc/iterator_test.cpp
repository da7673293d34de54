// The listing as a sequence-file iterator, on Linux 3.10's seq_read and on
// the current one: reads in chunks while hosts come and go, one page of
// buffer at any table size, software interrupts let in every few records,
// and what a reader that seeks, stops half-way, meets no memory or outlives
// the module leaves behind (nothing).
#include <random>
#include <set>

#include "proc_fixture.h"
#include "support/proc_file.h"

namespace qvtest {
namespace {

using hosted::SeqKernel;

const char *kernel_name(SeqKernel k) { return k == SeqKernel::linux_3_10 ? "3.10" : "current"; }

Mac host_mac(unsigned i)
{
	return {0x02, 0x00, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i),
		static_cast<u8>(i * 7)};
}

class Iterator : public ProcTest, public ::testing::WithParamInterface<SeqKernel> {
protected:
	void SetUp() override
	{
		ProcTest::SetUp();
		hosted::set_seq_kernel(GetParam());
	}

	void fill(unsigned n, unsigned from = 0)
	{
		for (unsigned i = from; i < from + n; i++) {
			Shown s;
			s.rx_bytes = (u64{i} << 33) + i; // beyond 32 bits
			s.tx_bytes = i * 1000003u;
			s.online_timer = 2 * i;
			s.rx_rate = i;
			add_shown(host_mac(i), s);
		}
	}

	// n bytes in as many reads as it takes: a read gives at most a buffer's worth.
	std::string read_n(int fd, size_t n)
	{
		std::string text;
		while (text.size() < n) {
			hosted::UserBuffer buf(n - text.size());
			ssize_t got = hosted::vfs_read(fd, buf.ptr(), n - text.size());
			EXPECT_GT(got, 0);
			if (got <= 0)
				break;
			text += buf.str(static_cast<size_t>(got));
		}
		return text;
	}

	// No lock, no software-interrupt depth and no sequence file left: the
	// table lock can be taken, and a deletion finds no cursor of a closed file.
	void expect_nothing_held(size_t files_open)
	{
		EXPECT_EQ(hosted::bh_depth(), 0);
		EXPECT_EQ(hosted::seq_files_live(), files_open);
		expected_listing();
		add(host_mac(999999), "br-lan");
		EXPECT_EQ(del(host_mac(999999)), 0);
	}
};

// Between any two chunks: new hosts, deletions through the file itself, a
// refresh. Every line whole and in the row format, in bucket order, no MAC
// twice, every host that stayed through the read listed once with its line.
class ChunkedRead : public Iterator {
protected:
	void run(size_t chunk, unsigned every)
	{
		const unsigned n = 600; // about 40 KB: ten pages
		fill(n);
		std::set<unsigned> stayed;
		for (unsigned i = 0; i < n; i++)
			stayed.insert(i);
		std::mt19937 rng(static_cast<unsigned>(chunk));
		unsigned next_new = n;

		int fd = open_read();
		hosted::UserBuffer buf(chunk);
		std::string text;
		for (unsigned reads = 0;; reads++) {
			ssize_t got = hosted::vfs_read(fd, buf.ptr(), chunk);
			ASSERT_GE(got, 0);
			if (got == 0)
				break;
			text += buf.str(static_cast<size_t>(got));
			if (reads % every)
				continue;
			fill(2, next_new);
			next_new += 2;
			for (int k = 0; k < 2 && !stayed.empty(); k++) {
				auto it = stayed.begin();
				std::advance(it, rng() % stayed.size());
				char cmd[18];
				Mac m = host_mac(*it);
				std::snprintf(cmd, sizeof(cmd), "%02x:%02x:%02x:%02x:%02x:%02x", m[0],
					      m[1], m[2], m[3], m[4], m[5]);
				ASSERT_EQ(write(cmd), 17);
				stayed.erase(it);
			}
			unsigned r = static_cast<unsigned>(rng() % n);
			if (stayed.count(r))
				add(host_mac(r), "ra0"); // a refresh never moves a record
		}
		hosted::vfs_close(fd);

		std::string why;
		auto hosts = qvmodel::parse_listing(text, why);
		ASSERT_TRUE(hosts) << why;
		for (unsigned i : stayed) {
			quorvane_entry *e = find(host_mac(i));
			ASSERT_NE(e, nullptr);
			std::string want = line(*e);
			Mac m = host_mac(i);
			EXPECT_TRUE(hosts->count(m)) << "left out: " << want;
			// the line as it was when read, before or after its refresh
			std::string before_refresh = want;
			if (want.compare(19, 6, "ra0  1") == 0)
				before_refresh.replace(19, 6, "br-lan  0");
			EXPECT_TRUE(text.find(want) != std::string::npos ||
				    text.find(before_refresh) != std::string::npos)
				<< want;
		}
		for (const auto &[m, h] : *hosts) {
			unsigned i = unsigned{m[2]} << 16 | unsigned{m[3]} << 8 | m[4];
			EXPECT_LT(i, next_new) << "a host never added";
		}
		EXPECT_EQ(hosted::seq_largest_buffer(), 4096u);
		EXPECT_LE(hosted::seq_most_shows_bh_off(), 64u);
		expect_nothing_held(0);
	}
};

TEST_P(ChunkedRead, OneByteAtATime) { run(1, 500); }
TEST_P(ChunkedRead, SevenBytes) { run(7, 60); }
TEST_P(ChunkedRead, FourKiB) { run(4096, 1); }
TEST_P(ChunkedRead, SixtyFourKiB) { run(65536, 1); }

INSTANTIATE_TEST_SUITE_P(Kernels, ChunkedRead,
			 ::testing::Values(SeqKernel::linux_3_10, SeqKernel::current),
			 [](const auto &info) { return std::string(info.param == SeqKernel::linux_3_10 ? "v3_10" : "current"); });

TEST_P(Iterator, AnyTableSizeNeedsOnePageAndLetsSoftirqsInEverySixtyFourRecords)
{
	fill(8192);
	std::string want = expected_listing();
	for (size_t chunk : {size_t{4096}, size_t{65536}, size_t{1} << 20}) {
		EXPECT_EQ(cat(chunk), want) << "chunks of " << chunk;
		EXPECT_EQ(hosted::seq_largest_buffer(), 4096u) << kernel_name(GetParam());
		EXPECT_LE(hosted::seq_most_shows_bh_off(), 64u);
		EXPECT_GE(hosted::seq_most_shows_bh_off(), 32u); // a page holds that many
	}
}

// A fragmented memory, where no block above one page is left: 3.10's
// kmalloc of a larger read buffer would fail, and none is asked for.
TEST_P(Iterator, ReadsWhereNoBlockAboveOnePageIsLeft)
{
	fill(8192);
	std::string want = expected_listing();
	hosted::set_contiguous_limit(4096);
	EXPECT_EQ(cat(4096), want);
	EXPECT_EQ(cat(), want);
}

TEST_P(Iterator, SeeksAndPositionedReadsInTheMiddleOfALongListing)
{
	fill(700);
	std::string want = expected_listing();
	int fd = open_read();
	read_n(fd, 5000);
	EXPECT_EQ(hosted::vfs_lseek(fd, 20000, hosted::seek_set), 20000);
	EXPECT_EQ(read_n(fd, 3000), want.substr(20000, 3000));
	EXPECT_LE(hosted::seq_most_shows_bh_off(), 64u) << "the seek's walk lets softirqs in too";
	hosted::UserBuffer buf(100);
	ASSERT_EQ(hosted::vfs_pread(fd, buf.ptr(), 100, 9), 100);
	EXPECT_EQ(buf.str(100), want.substr(9, 100));
	EXPECT_EQ(read_rest(fd, 333), want.substr(23000));
	// past the end, and reads there
	EXPECT_EQ(hosted::vfs_lseek(fd, static_cast<loff_t>(want.size()) + 10, hosted::seek_set),
		  static_cast<loff_t>(want.size()) + 10);
	EXPECT_EQ(read_rest(fd), "");
	EXPECT_EQ(hosted::vfs_lseek(fd, 0, hosted::seek_set), 0);
	EXPECT_EQ(read_rest(fd, 4096), want);
	EXPECT_EQ(read_rest(fd), "");
	expect_nothing_held(1);
	hosted::vfs_close(fd);
	expect_nothing_held(0);
}

TEST_P(Iterator, AReaderThatStopsHalfWayOrReadsPastTheEndHoldsNothing)
{
	fill(300);
	std::string want = expected_listing();
	int half = open_read();
	read_n(half, 7000);
	int done = open_read();
	EXPECT_EQ(read_rest(done, 1000), want);
	EXPECT_EQ(read_rest(done, 1000), ""); // past the end, again and again
	expect_nothing_held(2);
	hosted::vfs_close(half);
	hosted::vfs_close(done);
	expect_nothing_held(0);
	// the records the closed readers stood on can go
	for (unsigned i = 0; i < 300; i++)
		ASSERT_EQ(del(host_mac(i)), 0);
	EXPECT_EQ(cat(), header);
}

// The record a reader stands on, and the one after it, deleted between two
// chunks: the line cut by the chunk comes out whole, the next one not at all.
TEST_P(Iterator, DeletingTheRecordsAReaderStandsOnAndAfter)
{
	fill(40);
	const std::string want = expected_listing();
	for (size_t cut = 130; cut < want.size(); cut += 37) {
		if (want[cut - 1] == '\n')
			continue;
		int fd = open_read();
		std::string head = read_n(fd, cut);
		size_t line_start = head.rfind('\n') + 1;
		size_t next_line = want.find('\n', cut) + 1;
		ASSERT_EQ(write(want.substr(line_start, 17)), 17);
		std::string expect = want;
		if (next_line < want.size()) {
			ASSERT_EQ(write(want.substr(next_line, 17)), 17);
			expect.erase(next_line, want.find('\n', next_line) + 1 - next_line);
		}
		EXPECT_EQ(head + read_rest(fd, 50), expect) << "cut at " << cut;
		hosted::vfs_close(fd);
		unload();
		load();
		fill(40);
	}
	expect_nothing_held(0);
}

TEST_P(Iterator, NoMemoryForTheBufferFailsTheReadAndLosesNoRecord)
{
	fill(500);
	std::string want = expected_listing();
	int fd = open_read();
	hosted::fail_next_seq_buffer(1);
	hosted::UserBuffer buf(4096);
	EXPECT_EQ(hosted::vfs_read(fd, buf.ptr(), 4096), -ENOMEM);
	EXPECT_EQ(read_rest(fd, 4096), want);
	hosted::vfs_close(fd);

	// and through a seek that needs the buffer first
	fd = open_read();
	hosted::fail_next_seq_buffer(1);
	EXPECT_EQ(hosted::vfs_lseek(fd, 5000, hosted::seek_set), -ENOMEM);
	EXPECT_EQ(hosted::vfs_lseek(fd, 5000, hosted::seek_set), 5000);
	EXPECT_EQ(read_rest(fd, 4096), want.substr(5000));
	hosted::vfs_close(fd);
	expect_nothing_held(0);
}

// Unloading in the middle of a long chunked read: the open is released at
// removal, the reader's next read fails, and nothing of the module is left.
TEST_P(Iterator, UnloadDuringAChunkedRead)
{
	fill(2000);
	int fd = open_read();
	read_n(fd, 4096);
	read_n(fd, 4096);
	unload();
	EXPECT_EQ(hosted::seq_files_live(), 0u);
	hosted::UserBuffer buf(4096);
	EXPECT_EQ(hosted::vfs_read(fd, buf.ptr(), 4096), -EIO);
	EXPECT_EQ(hosted::vfs_close(fd), 0);
	EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
	load();
	EXPECT_EQ(cat(), header);
}

INSTANTIATE_TEST_SUITE_P(Kernels, Iterator,
			 ::testing::Values(SeqKernel::linux_3_10, SeqKernel::current),
			 [](const auto &info) { return std::string(info.param == SeqKernel::linux_3_10 ? "v3_10" : "current"); });

} // namespace
} // namespace qvtest
