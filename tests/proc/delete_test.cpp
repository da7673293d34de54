// Writing to /proc/quorvane: the delete command.
#include <optional>

#include "proc_fixture.h"

namespace qvtest {
namespace {

// Each command is written to a table of a dozen known hosts, and the test checks the value
// returned, which host went and what was logged. The table-driven tests pass their cases to
// expect_write, which reloads the module and refills the table first, so that no case depends on
// the one before. The other tests cover failed copies, absent hosts, re-adding, the file position
// and interrupts. Reading the log also empties it, so the tests read it once after their setup and
// see only the command's own lines later.
class Delete : public ProcTest {
protected:
	// The address each command means, and the ones a wrong parse would hit.
	const std::vector<Mac> hosts{
		{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
		{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x00}, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f},
		{0xaa, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0x0f},
		{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x02},
		{0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x12}, {0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x01},
		{0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x1f}, {0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0xf1},
	};

	void add_all()
	{
		for (const Mac &m : hosts)
			ASSERT_NE(add(m, "br-lan"), nullptr);
		// Discards the load and add messages, so that the next log() holds only what the write
		// prints.
		log();
	}

	// Answers in the order of hosts, not of the table's chains, so expect_write can compare it
	// directly with a filtered copy of hosts.
	std::vector<Mac> present()
	{
		std::vector<Mac> out;
		for (const Mac &m : hosts)
			if (find(m))
				out.push_back(m);
		return out;
	}

	// Runs one write against the full table: its result, and the one host it
	// deleted (none when nothing went).
	void expect_write(const std::string &bytes, size_t count, ssize_t result,
			  const Mac *deleted)
	{
		unload();
		load();
		add_all();
		// The count is passed apart from the bytes because some cases make the two disagree.
		EXPECT_EQ(write(bytes, count), result);

		std::vector<Mac> want;
		for (const Mac &m : hosts)
			if (!deleted || m != *deleted)
				want.push_back(m);
		EXPECT_EQ(present(), want);
		std::vector<std::string> want_log;
		if (deleted) {
			// The line takes 47 characters and a NUL: 29 before the address, 17 for it and the
			// full stop.
			char line[64];
			std::snprintf(line, sizeof(line),
				      "quorvane_del_entry: deleting %02x:%02x:%02x:%02x:%02x:%02x.",
				      (*deleted)[0], (*deleted)[1], (*deleted)[2], (*deleted)[3],
				      (*deleted)[4], (*deleted)[5]);
			want_log.push_back(line);
		}
		EXPECT_EQ(log(), want_log);
	}
};

// One write and its outcome. An empty deleted means that all hosts must stay and nothing may be
// logged, even where result is a plain count.
struct WriteCase {
	const char *what;
	std::string bytes;
	size_t count;
	ssize_t result;
	std::optional<Mac> deleted;
};

TEST_F(Delete, CommandsAndTheirResults)
{
	const Mac abc{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	// Counts up to 19 reach the parser and 20 is refused with -EINVAL. A count of 14 leaves
	// "aa:bb:cc:dd:ee", five fields, hence -EFAULT; a count of 17 drops the third digit of "fff"
	// and the command is an ordinary one.
	const std::vector<WriteCase> cases{
		{"line feed", "aa:bb:cc:dd:ee:ff\n", 18, 18, abc},
		{"no line feed", "aa:bb:cc:dd:ee:ff", 17, 17, abc},
		{"uppercase", "AA:BB:CC:DD:EE:FF", 17, 17, abc},
		{"one digit a field", "a:b:c:d:e:f", 11, 11, Mac{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
		{"leading blanks", "  aa:bb:cc:dd:ee:ff", 19, 19, abc},
		{"leading tab and line feed", "\t\naa:bb:cc:dd:ee:ff", 19, 19, abc},
		{"blank after a colon", "aa: bb:cc:dd:ee:ff", 18, 18, abc},
		{"white space after colons", "aa:\vbb:\fcc:dd:ee:ff", 19, 19, abc},
		{"blank before a colon", "aa :bb:cc:dd:ee:ff", 18, -EFAULT, {}},
		{"third digit in the last field", "aa:bb:cc:dd:ee:fff", 18, 18, abc},
		{"text after the last field", "aa:bb:cc:dd:ee:ff x", 19, 19, abc},
		{"third digit in the first field", "aaa:bb:cc:dd:ee:f", 17, -EFAULT, {}},
		{"dashes", "aa-bb-cc-dd-ee-ff", 17, -EFAULT, {}},
		{"five fields", "aa:bb:cc:dd:ee", 14, -EFAULT, {}},
		{"five fields and a colon", "aa:bb:cc:dd:ee:", 15, -EFAULT, {}},
		{"a sign", "aa:bb:cc:dd:ee:+f", 17, -EFAULT, {}},
		{"a minus", "-a:bb:cc:dd:ee:ff", 17, -EFAULT, {}},
		{"not hexadecimal", "aa:bb:cc:dd:ee:gg", 17, -EFAULT, {}},
		{"hello", "hello", 5, -EFAULT, {}},
		{"a line feed alone", "\n", 1, -EFAULT, {}},
		{"nothing", "", 0, -EFAULT, {}},
		{"a NUL ends the text", std::string("aa:bb:cc\0:dd:ee:ff", 18), 18, -EFAULT, {}},
		{"three line feeds", "aa:bb:cc:dd:ee:ff\n\n\n", 20, -EINVAL, {}},
		{"count far too large", "aa:bb:cc:dd:ee:ff", SIZE_MAX, -EINVAL, {}},
		// The copy fails when any byte cannot be read, even if the readable
		// ones hold a whole address.
		{"count beyond the text", "aa:bb:cc:dd:ee:ff", 19, -EFAULT, {}},
		{"count short of the text", "aa:bb:cc:dd:ee:ff", 14, -EFAULT, {}},
		{"count cuts the third digit", "aa:bb:cc:dd:ee:fff", 17, 17, abc},
	};
	for (const WriteCase &c : cases) {
		SCOPED_TRACE(c.what);
		expect_write(c.bytes, c.count, c.result, c.deleted ? &*c.deleted : nullptr);
	}
}

// Corners that ordinary commands never hold, read as the kernel's conversion
// reads them.
TEST_F(Delete, ParseCorners)
{
	// A field's digits are converted whole, in 32 bits, and then digits are dropped from the right
	// until two places remain. For 123456789 the value wraps to 0x23456789, and dropping seven of
	// the nine digits leaves 0x02; f1fffffff wraps to 0x1fffffff and leaves 0x01. A "0x" prefix
	// uses up both places and gives 0, so a digit after it stands where a colon is due, except in
	// the last field, where nothing more is read.
	const std::vector<WriteCase> cases{
		{"no-break space before a field", "\xa0" "aa:bb:cc:dd:ee:ff", 18, 18,
		 Mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
		{"no-break space after a colon", "aa:\xa0" "bb:cc:dd:ee:ff", 18, 18,
		 Mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
		{"0x fields read as zero", "0x:0x:0x:0x:0x:01", 17, 17,
		 Mac{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
		{"0x then digits in the last field", "aa:bb:cc:dd:ee:0xff", 19, 19,
		 Mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x00}},
		{"0x then digits in a middle field", "aa:0xb:cc:dd:ee:ff", 18, -EFAULT, {}},
		{"eight digits: the first two", "f:f:f:f:f:12345678", 18, 18,
		 Mac{0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x12}},
		{"nine digits: wrapped to 32 bits first", "f:f:f:f:f:123456789", 19, 19,
		 Mac{0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x02}},
		{"nine digits: only the second is left", "f:f:f:f:f:f1fffffff", 19, 19,
		 Mac{0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x01}},
	};
	for (const WriteCase &c : cases) {
		SCOPED_TRACE(c.what);
		expect_write(c.bytes, c.count, c.result, c.deleted ? &*c.deleted : nullptr);
	}
}

TEST_F(Delete, AFaultWhileCopyingChangesNothing)
{
	add_all();
	EXPECT_EQ(write_fault(17), -EFAULT);
	EXPECT_EQ(write_fault(1), -EFAULT);
	EXPECT_EQ(write_fault(20), -EINVAL); // the count is tested before any copy
	EXPECT_EQ(present(), hosts);
	EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(Delete, AValidCommandForAnAbsentHostReturnsItsCount)
{
	// A different host is present, so a command that deleted the wrong one would change the
	// listing.
	add({0x02, 0, 0, 0, 0, 0x01}, "br-lan");
	log();
	std::string before = cat();
	EXPECT_EQ(write("12:34:56:78:9a:bc\n"), 18);
	EXPECT_EQ(cat(), before);
	EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(Delete, ADeletedHostComesBackWithZeroCounters)
{
	const Mac mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
	// Figures other than zero, which would show in the listing again if the old record or its
	// counters outlived the delete.
	Shown s;
	s.online_timer = 6;
	s.rx_bytes = 999;
	s.tx_bytes = 300;
	s.max_rx_rate = 300;
	add_shown(mac, s);
	add({0x02, 0, 0, 0, 0, 0x01}, "br-lan");
	log();
	EXPECT_EQ(write("00:1a:2b:3c:4d:5e\n"), 18);
	EXPECT_EQ(cat(), std::string(header) + "02:00:00:00:00:01  br-lan  0  1  0  0  0  0  0  0  0  0  \n");
	EXPECT_EQ(hosted::alloc_stats().blocks, 3u); // the table, its index and one record

	add(mac, "br-lan"); // its next frame, as the ingress hook adds it
	EXPECT_EQ(log(), (std::vector<std::string>{"quorvane_del_entry: deleting 00:1a:2b:3c:4d:5e.",
						   "quorvane_add_entry: adding 00:1a:2b:3c:4d:5e."}));
	// Searched for, not compared whole, since the other host is listed too. The zeros stand where
	// 6, 999 and 300 were set.
	EXPECT_NE(cat().find("00:1A:2B:3C:4D:5E  br-lan  0  1  0  0  0  0  0  0  0  0  \n"),
		  std::string::npos);
}

TEST_F(Delete, TheCommandDoesNotMoveTheFilePosition)
{
	int fd = hosted::vfs_open(path, hosted::OpenFor::read_write);
	ASSERT_GE(fd, 0);
	// The table is empty, so both writes are valid commands for an absent host and return 17. Had
	// they moved the position it would be 34, and the read below would miss the start of the
	// header.
	hosted::UserBuffer cmd(std::string("aa:bb:cc:dd:ee:ff"));
	EXPECT_EQ(hosted::vfs_write(fd, cmd.ptr(), 17), 17);
	EXPECT_EQ(hosted::vfs_write(fd, cmd.ptr(), 17), 17);
	EXPECT_EQ(hosted::vfs_lseek(fd, 0, hosted::seek_cur), 0);
	EXPECT_EQ(read_rest(fd), header);
	hosted::vfs_close(fd);
}

// Softirq work adds a host to the same chain at every point of a delete where
// software interrupts can come; with module memory watched, the find, unlink
// and free never run outside the table lock.
TEST_F(Delete, SoftirqWorkDuringADeleteKeepsTheChainWhole)
{
	const Mac a{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, b{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	// Round k fires the interrupt at the k-th possible point; the loop ends with the first round
	// in which the write finishes before reaching it.
	for (unsigned k = 1;; k++) {
		unload();
		hosted::reset();
		// Switched on after the reset and before the load, so that the module's memory is watched
		// from its first allocation.
		hosted::watch_module_memory(true);
		load();
		add(a, "br-lan");
		// Armed only after a is added, so the points counted are those from the write onwards.
		hosted::interrupt_at(k, [&] { add(b, "br-lan"); });
		EXPECT_EQ(write("00:11:22:33:44:55"), 17);
		bool fired = hosted::interrupt_fired();
		// Disarmed before the checks, which could otherwise set it off themselves.
		hosted::clear_interrupt();
		EXPECT_EQ(find(a), nullptr);
		if (!fired) {
			// Keeps the loop from passing without testing anything: points 1 to 3 at least must
			// have fired.
			EXPECT_GT(k, 3u);
			break;
		}
		ASSERT_NE(find(b), nullptr) << "interrupt at call " << k;
		// The chain is walked under the lock because touching watched records without it would
		// itself be a fault.
		kernel::spin_lock_bh(&quorvane_lock);
		// Both hosts hash to bucket 8, so after a is gone exactly b must be left, whether it was
		// added before, during or after the unlink.
		EXPECT_EQ(chain(8).size(), 1u);
		kernel::spin_unlock_bh(&quorvane_lock);
	}
}

} // namespace
} // namespace qvtest
