// The table's figures file: what the module writes is read whole, a newer
// module's extra names are skipped, and every other deviation is refused
// with the line it is on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sources.h"
#include "stats.h"

namespace {

// Exercises the path from the module's figures file to what the user reads: parse_stats turns the
// text into a TableStats or a reason in why, stats_note turns the figures into a line of prose,
// and load_stats finds the file through Sources and passes a reason on as a warning with the path
// in front. This text is the well-formed input that the parsing cases bend one detail at a time,
// and the loading test writes it to disk.
const std::string good = "hosts 1000\nmax_hosts 1000\nrefused 18446744073709551615\n"
			 "no_memory 0\narp_miss 7\nlog_suppressed 42\n";

TEST(Stats, ReadsEveryFigureExactly)
{
	std::string why;
	auto s = qv::parse_stats(good, why);
	ASSERT_TRUE(s) << why;
	EXPECT_EQ(s->hosts, 1000u);
	EXPECT_EQ(s->max_hosts, 1000u);
	// This is 2^64 - 1, the largest value the parser must take; one more is among the refused
	// cases below.
	EXPECT_EQ(s->refused, 18446744073709551615u);
	EXPECT_EQ(s->no_memory, 0u);
	EXPECT_EQ(s->arp_miss, 7u);
	EXPECT_EQ(s->log_suppressed, 42u);
	// 1000 hosts of at most 1000 leave no room, which is what full() reports.
	EXPECT_TRUE(s->full());
}

TEST(Stats, SkipsNamesItDoesNotKnow)
{
	// Unknown names stand before, between and after the known ones, so skipping them must not
	// disturb the order check on the known names.
	std::string text = "flows 3\nhosts 5\nmax_hosts 0\nrefused 1\nindex_buckets 16384\n"
			   "no_memory 2\narp_miss 3\nlog_suppressed 4\nz9_new 0\n";
	std::string why;
	auto s = qv::parse_stats(text, why);
	ASSERT_TRUE(s) << why;
	EXPECT_EQ(s->hosts, 5u);
	EXPECT_EQ(s->no_memory, 2u);
	EXPECT_EQ(s->log_suppressed, 4u);
	EXPECT_FALSE(s->full()) << "max_hosts 0 is no cap";
}

TEST(Stats, RefusesWhatTheModuleDoesNotWrite)
{
	// Each case pairs a text with the exact message it must give. Bytes that do not print appear
	// as '?' in the message, and a quoted name is cut after 40 characters, so hostile input cannot
	// garble or flood a terminal. The text with a zero byte gives its length, 9, because a plain
	// literal would end at that byte.
	struct Case {
		std::string text, why;
	} cases[] = {
		{"", "no hosts line"},
		{"hosts 1\nmax_hosts 2\nrefused 0\nno_memory 0\narp_miss 0\n", "no log_suppressed line"},
		{good.substr(0, good.size() - 1), "line 6: no line feed at the end"},
		{"hosts 1\r\n" + good.substr(8), "line 1: hosts: not an unsigned decimal: '1?'"},
		{"hosts  1\n" + good.substr(8), "line 1: hosts: not an unsigned decimal: ' 1'"},
		{"hosts\t1\n" + good.substr(8), "line 1: not 'name value': 'hosts?1'"},
		{"hosts 1 \n" + good.substr(8), "line 1: hosts: not an unsigned decimal: '1 '"},
		{"hosts -1\n" + good.substr(8), "line 1: hosts: not an unsigned decimal: '-1'"},
		{"hosts +1\n" + good.substr(8), "line 1: hosts: not an unsigned decimal: '+1'"},
		{"hosts 01\n" + good.substr(8), "line 1: hosts: not an unsigned decimal: '01'"},
		{"hosts \n" + good.substr(8), "line 1: hosts: not an unsigned decimal: ''"},
		{"hosts 18446744073709551616\n" + good.substr(8),
		 "line 1: hosts: not an unsigned decimal: '18446744073709551616'"},
		{"hosts 0x10\n" + good.substr(8), "line 1: hosts: not an unsigned decimal: '0x10'"},
		{"Hosts 1\n" + good.substr(8), "line 1: not a name: 'Hosts'"},
		{" hosts 1\n" + good.substr(8), "line 1: not a name: ''"},
		{"\n" + good, "line 1: not 'name value': ''"},
		{good + "\n", "line 7: not 'name value': ''"},
		{"max_hosts 1\nhosts 1\n", "line 1: max_hosts before hosts"},
		{good + "hosts 3\n", "line 7: hosts given twice or out of order"},
		{"hosts 1\nhosts 1\n", "line 2: hosts given twice or out of order"},
		// An unknown name is skipped only when its line has the same form.
		{"flows many\n" + good, "line 1: flows: not an unsigned decimal: 'many'"},
		{std::string("hosts 1\0\n", 9) + good.substr(8),
		 "line 1: hosts: not an unsigned decimal: '1?'"},
		{"\x1b[2J 1\n" + good, "line 1: not a name: '?[2J'"},
		{std::string(5000, 'a') + " 1\n" + good, "line 1: not a name: '" + std::string(40, 'a') + "...'"},
	};
	for (const auto &c : cases) {
		std::string why;
		auto s = qv::parse_stats(c.text, why);
		EXPECT_FALSE(s) << c.why;
		EXPECT_EQ(why, c.why);
	}
}

TEST(Stats, NoteOnlyWhenTheTableLostSomething)
{
	// The braces fill hosts, max_hosts, refused, no_memory, arp_miss and log_suppressed in that
	// order. A figure of zero gets no words in the note, and with max_hosts 0 the "of N" part goes
	// too, as in the 70000 case.
	qv::TableStats s{5, 8192, 0, 0, 9, 0};
	EXPECT_EQ(qv::stats_note(s), "") << "an ARP miss loses no host";
	s = {1000, 1000, 1234, 0, 0, 56};
	EXPECT_EQ(qv::stats_note(s), "table full (1000 of 1000 hosts): 1234 new-host frames refused, "
				     "56 log lines suppressed\n");
	s = {999, 1000, 0, 3, 0, 0};
	EXPECT_EQ(qv::stats_note(s), "table: 999 of 1000 hosts: 3 records not allocated\n");
	s = {70000, 0, 0, 0, 0, 8};
	EXPECT_EQ(qv::stats_note(s), "table: 70000 hosts: 8 log lines suppressed\n");
}

TEST(Stats, FileBesideTheListingAndMissingIsNoError)
{
	namespace fs = std::filesystem;
	// The process id keeps test programs running at the same moment out of each other's directory.
	fs::path dir = fs::temp_directory_path() / ("quorvane_stats_" + std::to_string(getpid()));
	fs::create_directories(dir);
	qv::Sources src;
	EXPECT_EQ(src.stats_file(), "/proc/quorvane_stats");
	// Moving proc moves the figures file with it: the path is that of the listing with "_stats"
	// added.
	src.proc = (dir / "quorvane").string();
	EXPECT_EQ(src.stats_file(), (dir / "quorvane_stats").string());

	std::string warning;
	EXPECT_FALSE(qv::load_stats(src, warning));
	EXPECT_EQ(warning, "") << "an older module has no stats file";

	std::ofstream(dir / "quorvane_stats") << good;
	auto s = qv::load_stats(src, warning);
	ASSERT_TRUE(s) << warning;
	EXPECT_EQ(s->arp_miss, 7u);

	// Opening the stream again empties the file first, and the temporary closes at the end of the
	// statement, so load_stats reads just this line.
	std::ofstream(dir / "quorvane_stats") << "hosts x\n";
	EXPECT_FALSE(qv::load_stats(src, warning));
	EXPECT_EQ(warning, (dir / "quorvane_stats").string() +
				   ": line 1: hosts: not an unsigned decimal: 'x'");

	// Named by --stats, a missing file is worth saying.
	src.stats = (dir / "absent").string();
	warning.clear();
	EXPECT_FALSE(qv::load_stats(src, warning));
	EXPECT_EQ(warning, "cannot read " + src.stats + ": No such file or directory");
	fs::remove_all(dir);
}

} // namespace
