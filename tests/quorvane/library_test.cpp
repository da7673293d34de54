// The tools library: the listing parser against the hosted module's own
// listing and against lines it must refuse, the merge of name sources, the
// units, the orders and the two export formats.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "export.h"
#include "support/csv_reader.h"
#include "hosts.h"
#include "kernel_run.h"
#include "mac.h"
#include "names.h"
#include "sanitise.h"
#include "units.h"

namespace {

const std::string header(qv::listing_header);

// Ties the parser to the module's real output: the text comes from running the module code on
// simulated frames, not from a copy of the format kept in this test.
TEST(Listing, ReadsWhatTheHostedModuleLists)
{
	// A host learned by the real module code, counted both ways.
	sim::KernelRun k;
	k.output("load");
	k.output("rx br-lan 00:1a:2b:3c:4d:5e 02:00:00:00:00:01");
	k.output("rx br-lan 00:1a:2b:3c:4d:5e 02:00:00:00:00:01 len 1000");
	k.output("rx br-lan 0a:00:00:00:00:01 02:00:00:00:00:01");
	// The tx below names its receiver by IPv4 address, so this neighbour entry, which links the
	// address to the MAC, has to exist before it.
	k.output("neigh 192.168.1.50 00:1a:2b:3c:4d:5e dev br-lan");
	k.output("tx br-lan 192.168.1.50 len 300");
	std::string text = k.output("cat /proc/quorvane");
	auto rows = qv::parse_listing(text);
	ASSERT_EQ(rows.size(), 2u) << text;
	// Rows come in the order of the module's hash buckets, which is not the order of learning, so
	// the host is looked up by MAC. If neither row is the right one, the MAC check below fails and
	// prints the listing.
	auto first = rows[0].mac == "00:1A:2B:3C:4D:5E" ? rows[0] : rows[1];
	EXPECT_EQ(first.mac, "00:1A:2B:3C:4D:5E") << text;
	EXPECT_EQ(first.ifname, "br-lan");
	// The first frame teaches the host and is not counted.
	EXPECT_EQ(first.tx_bytes, 1000u) << text;
	// Directions are the host's own: the 1000 bytes that came in from it are its tx_bytes, the 300
	// sent to it are its rx_bytes.
	EXPECT_EQ(first.rx_bytes, 300u) << text;
}

// Puts limits of each column's type into one line: signed 32 bits for is_ap and assoc, 64 bits for
// the online timer and byte counts, unsigned 32 bits for the ageing timer and rates.
TEST(Listing, KeepsEveryValueWhole)
{
	auto rows = qv::parse_listing(header + "00:1A:2B:3C:4D:5E  ra0  -2147483648  2147483647  "
					       "18446744073709551615  4294967295  4294967296  0  "
					       "4294967295  1  2  3  \n");
	ASSERT_EQ(rows.size(), 1u);
	const auto &r = rows[0];
	EXPECT_EQ(r.ifname, "ra0");
	EXPECT_EQ(r.is_ap, INT32_MIN);
	EXPECT_EQ(r.assoc, INT32_MAX);
	EXPECT_EQ(r.online_timer, UINT64_MAX);
	EXPECT_EQ(r.ageing_timer, UINT32_MAX);
	// 4294967296 is 2^32; a parser that passed byte counts through 32 bits would give 0 here.
	EXPECT_EQ(r.rx_bytes, uint64_t(1) << 32);
	EXPECT_EQ(r.rx_rate, UINT32_MAX);
	// The last three columns hold 1, 2 and 3, so a column skipped or read twice would show in this
	// value.
	EXPECT_EQ(r.max_tx_rate, 3u);
	// A header with no host lines is a valid, empty listing, unlike the empty text refused in the
	// next test.
	EXPECT_TRUE(qv::parse_listing(header).empty());
}

// Parsed again into the rows of an earlier text (as serve does), every value
// is this text's: none is left from a longer text, another name,
// or a text refused in the middle.
TEST(Listing, RowsParsedAgainHoldTheNewTextAlone)
{
	auto fields = [](const std::vector<qv::ListingRow> &rows) {
		std::vector<std::string> out;
		for (const auto &r : rows)
			out.push_back(r.mac + " " + r.ifname + " " + std::to_string(r.is_ap) + " " +
				      std::to_string(r.assoc) + " " + std::to_string(r.online_timer) + " " +
				      std::to_string(r.ageing_timer) + " " + std::to_string(r.rx_bytes) + " " +
				      std::to_string(r.tx_bytes) + " " + std::to_string(r.rx_rate) + " " +
				      std::to_string(r.tx_rate) + " " + std::to_string(r.max_rx_rate) + " " +
				      std::to_string(r.max_tx_rate));
		return out;
	};
	const std::string wide = header +
				 "00:1A:2B:3C:4D:5E  wlan-guest0  -1  7  18446744073709551615  9  5  6  7  8  9  10  \n"
				 "00:1A:2B:3C:4D:5F  eth0  0  1  2  3  4  5  6  7  8  9  \n"
				 "00:1A:2B:3C:4D:60  eth1  0  1  2  3  4  5  6  7  8  9  \n";
	// a name with a byte that is shown escaped
	const std::string slow = header + "00:1A:2B:3C:4D:61  a\tb  0  0  1  0  0  0  0  0  0  0  \n";
	const std::string narrow = header + "AA:BB:CC:DD:EE:FF  e  0  0  0  0  0  0  0  0  0  0  \n";
	const std::string bad = narrow + "00:1A:2B:3C:4D:5E  eth0  x  0  0  0  0  0  0  0  0  0  \n";
	for (const std::string *text : {&slow, &narrow, &header}) {
		std::vector<qv::ListingRow> rows;
		qv::parse_listing(wide, rows);
		EXPECT_THROW(qv::parse_listing(bad, rows), qv::ListingError);
		qv::parse_listing(*text, rows);
		EXPECT_EQ(fields(rows), fields(qv::parse_listing(*text))) << *text;
	}
}

TEST(Listing, RefusesEveryLineThatIsNotAHostLine)
{
	const std::string good = "00:1A:2B:3C:4D:5E  br-lan  0  1  6  2  999  300  199  0  300  150  \n";
	struct Case {
		std::string line;
		const char *why;
		bool last = false;
	} cases[] = {
		{"00:1A:2B:3C:4D:5E  br-lan  0  1  6  2  999  300  199  0  300  \n", "11 values"},
		{"00:1A:2B:3C:4D:5E  br-lan  0  1  6  2  999  300  199  0  300  150  7  \n", "more than 12"},
		{"00:1a:2B:3C:4D:5E  br-lan  0  1  6  2  999  300  199  0  300  150  \n", "MAC"},
		{"00:1A:2B:3C:4D  br-lan  0  1  6  2  999  300  199  0  300  150  7  \n", "more than 12"},
		{"00-1A-2B-3C-4D-5E  br-lan  0  1  6  2  999  300  199  0  300  150  \n", "MAC"},
		{"00:1A:2B:3C:4D:5E  br-lan  0  1  6  2  999  300  4294967296  0  300  150  \n", "rx_rate"},
		{"00:1A:2B:3C:4D:5E  br-lan  0  1  6  2  -1  300  199  0  300  150  \n", "rx_bytes"},
		{"00:1A:2B:3C:4D:5E  br-lan  0  1  6  2  999  +3  199  0  300  150  \n", "tx_bytes"},
		{"00:1A:2B:3C:4D:5E  br-lan  0  1  6  2  999  300  199  0  0300  150  \n", "max_rx_rate"},
		{"00:1A:2B:3C:4D:5E  br-lan  0  2147483648  6  2  999  300  199  0  300  150  \n", "assoc"},
		// The module never writes "-0": a line that has it was not written
		// by the module.
		{"00:1A:2B:3C:4D:5E  br-lan  -0  1  6  2  999  300  199  0  300  150  \n", "is_ap"},
		{"02:00:00:00:00:01 e -0 0 0 0 0 0 0 0 0 0\n", "is_ap"},
		{"00:1A:2B:3C:4D:5E  br-lan  0  1  6  2  999  300  199  0  300  1.5  \n", "max_tx_rate"},
		{"00:1A:2B:3C:4D:5E\tbr-lan  0  1  6  2  999  300  199  0  300  150  \n", "11 values"},
		{"\n", "0 values"},
		{"00:1A:2B:3C:4D:5E  br-lan  0  1  6  2  999  300  199  0  300  150  ", "no line feed", true},
	};
	for (const auto &c : cases) {
		try {
			qv::parse_listing(header + good + c.line + (c.last ? "" : good));
			ADD_FAILURE() << "accepted: " << c.line;
		} catch (const qv::ListingError &e) {
			EXPECT_EQ(e.line(), 3) << c.line;
			std::string what = e.what();
			EXPECT_EQ(what.rfind("line 3 of the listing: ", 0), 0u) << what;
			EXPECT_NE(what.find(c.why), std::string::npos) << what;
			EXPECT_EQ(what.find('\n'), std::string::npos) << what;
		}
	}
	// A MAC on two lines, as no module writes it: its host would be booked
	// twice.
	const std::string other = "00:1A:2B:3C:4D:5F  br-lan  0  1  6  2  1  1  0  0  0  0  \n";
	try {
		qv::parse_listing(header + other + good + other);
		ADD_FAILURE() << "a MAC listed twice accepted";
	} catch (const qv::ListingError &e) {
		EXPECT_EQ(e.line(), 4);
		EXPECT_STREQ(e.what(), "line 4 of the listing: 00:1A:2B:3C:4D:5F is listed twice (also on line 2)");
	}
	EXPECT_EQ(qv::parse_listing(header + other + good).size(), 2u);
	// In a big table, MACs that differ in one byte each (neighbours in any
	// table of them) and a repeat far from its first line: the first line
	// repeated is named, with its first.
	{
		std::string big = header;
		char line[96];
		for (unsigned i = 0; i < 5000; i++) {
			std::snprintf(line, sizeof line, "00:00:00:00:%02X:%02X  br-lan  0  1  6  2  1  1  0  0  0  0  \n",
				      i >> 8, i & 255);
			big += line;
		}
		EXPECT_EQ(qv::parse_listing(big).size(), 5000u);
		std::snprintf(line, sizeof line, "00:00:00:00:%02X:%02X  br-lan  0  1  6  2  1  1  0  0  0  0  \n",
			      4321 >> 8, 4321 & 255);
		try {
			qv::parse_listing(big + line + good + line);
			ADD_FAILURE() << "a MAC listed twice accepted";
		} catch (const qv::ListingError &e) {
			EXPECT_EQ(e.line(), 5002);
			EXPECT_STREQ(e.what(), "line 5002 of the listing: 00:00:00:00:10:E1 is listed twice (also on line 4323)");
		}
	}
	for (std::string text : {std::string(""), std::string("mac: ifname\n"),
				 std::string("cat: /proc/quorvane: No such file\n")})
		EXPECT_THROW(qv::parse_listing(text), qv::ListingError) << text;
}

// The accepted form is six parts of one or two hex digits with the same separator throughout and
// nothing before or after, not even a line feed. The result is upper case, with colons and two
// digits a part: a:b:c:d:e:f becomes 0A:0B:0C:0D:0E:0F.
TEST(Mac, CanonicalFormOrNothing)
{
	struct Case {
		// A null want means that the text must be refused.
		const char *text, *want;
	} cases[] = {
		{"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"}, {"AA-bb-0C-dd-EE-ff", "AA:BB:0C:DD:EE:FF"},
		{"a:b:c:d:e:f", "0A:0B:0C:0D:0E:0F"},	    {"aa:bb:cc:dd:ee", nullptr},
		{"aa:bb:cc:dd:ee:ff:00", nullptr},	    {"aa:bb-cc:dd:ee:ff", nullptr},
		{"aaa:bb:cc:dd:ee:ff", nullptr},	    {"aa:bb:cc:dd:ee:fg", nullptr},
		{" aa:bb:cc:dd:ee:ff", nullptr},	    {"aa:bb:cc:dd:ee:ff\n", nullptr},
		{"", nullptr},				    {"aa::cc:dd:ee:ff", nullptr},
	};
	for (const auto &c : cases) {
		auto got = qv::canonical_mac(c.text);
		if (c.want)
			EXPECT_EQ(got.value_or("(none)"), c.want) << c.text;
		else
			EXPECT_FALSE(got) << c.text << " gave " << *got;
	}
}

// In the Flags column 0x2 marks a complete entry and 0x4 a permanent one, so 0x6 is both and 0x0
// is an entry still without an answer.
const char arp[] =
	"IP address       HW type     Flags       HW address            Mask     Device\n"
	"192.168.1.10     0x1         0x2         02:00:00:00:00:10     *        br-lan\n"
	"192.168.1.11     0x1         0x0         02:00:00:00:00:11     *        br-lan\n"
	"192.168.1.12     0x1         0x6         02:00:00:00:00:12     *        br-lan\n"
	"192.168.1.13     0x1         0x2         00:00:00:00:00:00     *        br-lan\n";

TEST(Names, NeighbourTableGivesCompleteEntriesOnly)
{
	qv::HostNames n;
	n.add_arp(arp);
	// find gives a null pointer for an unknown MAC, so this must stop the test before the pointer
	// is used below.
	ASSERT_TRUE(n.find("02:00:00:00:00:10"));
	EXPECT_EQ(n.find("02:00:00:00:00:10")->ipv4.value_or(""), "192.168.1.10");
	EXPECT_FALSE(n.find("02:00:00:00:00:10")->name);
	EXPECT_FALSE(n.find("02:00:00:00:00:11")); // incomplete
	EXPECT_TRUE(n.find("02:00:00:00:00:12"));  // complete and permanent
}

TEST(Names, HigherPrioritySourcesWinFieldByField)
{
	qv::HostNames n;
	n.add_arp(arp);
	n.add_ethers("# ethers\n"
		     "02:00:00:00:00:10 from-ethers\n"
		     "02:00:00:00:00:20 192.168.1.20\n"
		     "02:00:00:00:00:30 only-ethers\n");
	// The columns are expiry time, MAC, address, name and client id, as dnsmasq writes them. Lines
	// that are no usable lease must not stop the reading: the one for :30 is the last, after three
	// such lines.
	n.add_leases("1766600000 02:00:00:00:00:10 192.168.1.110 from-lease *\n"
		     "1766600000 02:00:00:00:00:20 192.168.1.120 * 01:02\n"
		     "garbage\n"
		     "1766600000 not-a-mac 192.168.1.1 nobody *\n"
		     "duid 00:01:00:01:2a:3b\n"
		     "1766600000 02:00:00:00:00:30 fd00::30 v6-name 00:01\n");
	// An alias runs to the end of its line, so it may hold blanks inside, while those around it
	// are dropped. The line that starts with # must leave :10 with its lease name.
	n.add_aliases("02:00:00:00:00:20  the NAS  \n#02:00:00:00:00:10 commented\n");
	// Gives "name address" with "-" for a missing part, or "none" for a MAC that no source has
	// named.
	auto at = [&](const char *mac) {
		const qv::HostNaming *h = n.find(mac);
		return h ? h->name.value_or("-") + " " + h->ipv4.value_or("-") : std::string("none");
	};
	EXPECT_EQ(at("02:00:00:00:00:10"), "from-lease 192.168.1.110");
	EXPECT_EQ(at("02:00:00:00:00:20"), "the NAS 192.168.1.120"); // '*' keeps no name
	EXPECT_EQ(at("02:00:00:00:00:30"), "only-ethers -");	      // DHCPv6 part not used
	// Keyed by MAC in any case and either separator.
	EXPECT_EQ(at("02-00-00-00-00-2A"), "none");
	n.add_aliases("02:00:00:00:00:2a lower\n");
	EXPECT_EQ(at("02-00-00-00-00-2A"), "lower -");
}

// Unsafe bytes come out as the visible text \xNN, byte by byte. A backslash is doubled, so that a
// name which spells out \x1b itself cannot be taken for an escaped byte. The bytes c2 9b are valid
// UTF-8 but encode a control character, so checking the encoding alone would let them through.
TEST(Names, HostileNamesAreEscapedAndCut)
{
	struct Case {
		// Some literals are split in two because a hex escape in C++ takes every hex digit that
		// follows: "\x9b31m" would be read as one oversized escape. The cut never splits an
		// escape: of twenty \x01 bytes seven fit, 28 characters plus "~", since an eighth would
		// make 32 and leave no room for the "~" within 32.
		std::string name, want;
	} cases[] = {
		{"plain-name", "plain-name"},
		{"\x1b[2Jwipe", "\\x1b[2Jwipe"},
		{"bell\x07", "bell\\x07"},
		{"del\x7f", "del\\x7f"},
		{"c1\xc2\x9b" "31m", "c1\\xc2\\x9b31m"},
		{"bad\xff\xfe", "bad\\xff\\xfe"},
		{"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
		{"back\\slash", "back\\\\slash"},
		{"caf\xc3\xa9", "caf\xc3\xa9"},
		// What reorders or hides the text around it: a right-to-left
		// override would make the next columns read backwards.
		{"evil\xe2\x80\xae" "01:00", "evil\\xe2\\x80\\xae01:00"},
		{"\xe2\x80\xaa\xe2\x80\xab", "\\xe2\\x80\\xaa\\xe2\\x80\\xab"},
		{"\xe2\x80\xac\xe2\x80\xad", "\\xe2\\x80\\xac\\xe2\\x80\\xad"},
		{"l\xe2\x81\xa6r\xe2\x81\xa7", "l\\xe2\\x81\\xa6r\\xe2\\x81\\xa7"},
		{"f\xe2\x81\xa8p\xe2\x81\xa9", "f\\xe2\\x81\\xa8p\\xe2\\x81\\xa9"},
		{"lrm\xe2\x80\x8erlm\xe2\x80\x8f", "lrm\\xe2\\x80\\x8erlm\\xe2\\x80\\x8f"},
		{"alm\xd8\x9c", "alm\\xd8\\x9c"},
		{"zw\xe2\x80\x8bsp\xef\xbb\xbf", "zw\\xe2\\x80\\x8bsp\\xef\\xbb\\xbf"},
		{"line\xe2\x80\xa8sep", "line\\xe2\\x80\\xa8sep"},
		// Neighbours of those ranges are ordinary text.
		{"\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xaa\xd8\x9b",
		 "\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xaa\xd8\x9b"},
		{std::string(40, 'x'), std::string(31, 'x') + "~"},
		{std::string(20, '\x01'), std::string("\\x01\\x01\\x01\\x01\\x01\\x01\\x01~")},
	};
	for (const auto &c : cases) {
		qv::HostNames n;
		n.add_aliases("02:00:00:00:00:10 " + c.name + "\n");
		ASSERT_TRUE(n.find("02:00:00:00:00:10")) << c.name;
		std::string got = n.find("02:00:00:00:00:10")->name.value_or("");
		EXPECT_EQ(got, c.want);
		EXPECT_LE(qv::display_width(got), qv::max_name_chars);
		// The loop variable is unsigned because plain char may be signed, and the bytes of an
		// accented letter would then be negative and fail the test against 0x20.
		for (unsigned char ch : got)
			EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << c.name;
		// The loop above cannot catch a raw right-to-left override, since each of its three bytes
		// is above 0x7f.
		EXPECT_EQ(got.find("\xe2\x80\xae"), std::string::npos) << c.name;
	}
}

// The escapes are those used for host names, but the limit is longer: 80 characters are cut to 63
// and a "~", where a host name keeps 31. A leading "=" passes unchanged here; the CSV writer deals
// with it.
TEST(Listing, InterfaceNamesAreSanitisedAsNamesAre)
{
	// A kernel's interface name may hold any byte but '/', ':' and blanks,
	// up to 15 of them; a saved listing may hold more.
	struct Case {
		std::string ifname, want;
	} cases[] = {
		{"br-lan", "br-lan"},
		{"e\x1b[2J\x07", "e\\x1b[2J\\x07"},
		{"q\"uo\\te", "q\"uo\\\\te"},
		{"bad\xff\xc3", "bad\\xff\\xc3"},
		{"rlo\xe2\x80\xae", "rlo\\xe2\\x80\\xae"},
		{"=cmd|calc", "=cmd|calc"},
		{std::string(15, '\x01'), [] {
			 // Fifteen bytes of four characters each make 60, so even the longest kernel name,
			 // escaped throughout, is not cut.
			 std::string s;
			 for (int i = 0; i < 15; i++)
				 s += "\\x01";
			 return s;
		 }()},
		{std::string(80, 'x'), std::string(63, 'x') + "~"},
	};
	for (const auto &c : cases) {
		// As the module writes it, and short (single blanks, zeros), which
		// the parser reads by its slower path.
		for (const char *values : {"  0  1  6  2  999  300  199  0  300  150  \n",
					   " 0 0 0 0 0 0 0 0 0 0\n"}) {
			auto rows = qv::parse_listing(header + "02:00:00:00:00:01 " + c.ifname + values);
			ASSERT_EQ(rows.size(), 1u) << c.ifname;
			EXPECT_EQ(rows[0].ifname, c.want);
		}
	}
}

TEST(Names, UnreadableFilesAreWarningsNotFailures)
{
	// The _given flags mark paths the operator named. Those warn when they cannot be read, while
	// the absent ethers file, whose flag is not set, adds no warning: two in total, leases before
	// aliases.
	qv::NameFiles f;
	f.arp = QUORVANE_TEST_DIR "/golden/demo.arp";
	f.ethers = "/nonexistent/ethers"; // a default path: absent is normal
	f.leases = {QUORVANE_TEST_DIR "/golden"}; // a directory cannot be read
	f.leases_given = true;
	f.aliases = "/nonexistent/aliases";
	f.aliases_given = true;
	std::vector<std::string> warnings;
	auto n = qv::load_names(f, warnings);
	ASSERT_EQ(warnings.size(), 2u);
	EXPECT_NE(warnings[0].find("/golden"), std::string::npos) << warnings[0];
	EXPECT_NE(warnings[1].find("/nonexistent/aliases"), std::string::npos) << warnings[1];
	// The neighbour table was still loaded, so a source that fails does not cost the others.
	EXPECT_TRUE(n.find("02:00:00:00:00:10"));
}

// Rates go in as bytes per second and come out in bits with steps of 1000; sizes use steps of
// 1024. Three digits are shown, and a figure that would round to 1000 moves to the next unit:
// 124937 * 8 = 999496 gives 999 kbit/s, 124938 * 8 = 999504 gives 1.00 Mbit/s. That is also why
// 1000 bytes are 0.98 KiB. Durations show at most two units and drop the rest without rounding, so
// 2h 13m 59s is 2h 13m.
TEST(Units, HumanFigures)
{
	struct Case {
		std::string got, want;
	} cases[] = {
		{qv::human_rate(0), "0 bit/s"},
		{qv::human_rate(124), "992 bit/s"},
		{qv::human_rate(125), "1.00 kbit/s"},
		{qv::human_rate(154), "1.23 kbit/s"},
		{qv::human_rate(124937), "999 kbit/s"},
		{qv::human_rate(124938), "1.00 Mbit/s"},
		{qv::human_rate(1234567), "9.88 Mbit/s"},
		{qv::human_rate(125000000), "1.00 Gbit/s"},
		{qv::human_rate(UINT32_MAX), "34.4 Gbit/s"},
		{qv::human_bytes(0), "0 B"},
		{qv::human_bytes(999), "999 B"},
		{qv::human_bytes(1000), "0.98 KiB"},
		{qv::human_bytes(1024), "1.00 KiB"},
		{qv::human_bytes(1536), "1.50 KiB"},
		{qv::human_bytes(1023 * 1024), "1.00 MiB"},
		{qv::human_bytes(1000 * 1024), "0.98 MiB"},
		{qv::human_bytes(uint64_t(5) << 30), "5.00 GiB"},
		{qv::human_bytes(UINT64_MAX), "16.0 EiB"},
		// Rounded once, at the precision shown.
		{qv::human_bytes(10234), "9.99 KiB"},
		{qv::human_bytes(10235), "10.0 KiB"},
		{qv::human_bytes(102348), "99.9 KiB"},
		{qv::human_bytes(102349), "100 KiB"},
		{qv::human_rate(1249), "9.99 kbit/s"},
		{qv::human_rate(1250), "10.0 kbit/s"},
		{qv::human_rate(uint64_t(1) << 40), "8.80 Tbit/s"},
		{qv::human_bytes(uint64_t(1) << 40), "1.00 TiB"},
		{qv::human_duration(0), "0s"},
		{qv::human_duration(45), "45s"},
		{qv::human_duration(60), "1m 0s"},
		{qv::human_duration(785), "13m 5s"},
		{qv::human_duration(2 * 3600 + 13 * 60 + 59), "2h 13m"},
		{qv::human_duration(3 * 86400 + 4 * 3600 + 59 * 60), "3d 4h"},
		{qv::human_duration(UINT64_MAX), "213503982334601d 7h"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want);
}

// append_uint takes a 32-bit path, a split at 10^9 and a second split above
// 2^32 * 10^9: each side of every boundary of digits and paths, and values of
// every width, against the standard library.
TEST(Units, DecimalOfEveryWidth)
{
	std::vector<uint64_t> values = {0, UINT32_MAX, uint64_t(UINT32_MAX) + 1,
					uint64_t(UINT32_MAX) * 1000000000,
					uint64_t(UINT32_MAX) * 1000000000 + 999999999,
					(uint64_t(UINT32_MAX) + 1) * 1000000000, UINT64_MAX};
	for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10)
		for (uint64_t v : {p - 1, p, p + 1, p * 10 - 1})
			values.push_back(v);
	uint64_t x = 88172645463325252u; // xorshift64
	for (int i = 0; i < 64 * 50; i++) {
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		values.push_back(x >> (i % 64));
	}
	for (uint64_t v : values) {
		std::string s = "<";
		qv::append_uint(s, v);
		ASSERT_EQ(s.substr(1), std::to_string(v));
		ASSERT_EQ(s[0], '<');
	}
}

// Builds a host for the sort and export tests. Both rates come before both byte counts, each pair
// with rx, the host's download, first. A name or address left out is absent, which is not the same
// as an empty string.
qv::Host host(const char *mac, uint32_t rx_rate, uint32_t tx_rate, uint64_t rx, uint64_t tx,
	      std::optional<std::string> name = {}, std::optional<std::string> ip = {})
{
	qv::Host h;
	h.row.mac = mac;
	h.row.ifname = "br-lan";
	h.row.rx_rate = rx_rate;
	h.row.tx_rate = tx_rate;
	h.row.rx_bytes = rx;
	h.row.tx_bytes = tx;
	h.name = name;
	h.ipv4 = ip;
	return h;
}

// The last two digits of each MAC, each followed by a blank. Offset 15 is where the sixth part
// starts in the canonical 17-character form.
std::string order(const std::vector<qv::Host> &hosts)
{
	std::string s;
	for (const auto &h : hosts)
		s += h.row.mac.substr(15) + " ";
	return s;
}

// Rates and byte counts sort largest first; names, addresses and MACs sort upwards, with hosts
// that lack the name or address at the end. By rate, 01, 02 and 03 all total 10, so their byte
// totals of 5, 9 and 1 give 02 01 03. Reversing turns the whole order round, ties included.
TEST(Sort, OrdersAreTotalAndReversible)
{
	std::vector<qv::Host> hosts = {
		host("02:00:00:00:00:01", 10, 0, 5, 0, "zed", "192.168.1.100"),
		host("02:00:00:00:00:02", 5, 5, 9, 0, {}, "192.168.1.9"),
		host("02:00:00:00:00:03", 0, 10, 1, 0, "amy"),
		host("02:00:00:00:00:04", 0, 0, 0, 50, "bob", "10.0.0.1"),
	};
	struct Case {
		const char *field;
		bool reverse;
		const char *want;
	} cases[] = {
		// Equal rates: the bytes decide, then the MAC.
		{"rate", false, "02 01 03 04 "},
		{"rate", true, "04 03 01 02 "},
		{"down", false, "01 02 03 04 "},
		{"up", false, "03 02 01 04 "},
		{"downloaded", false, "02 01 03 04 "},
		{"total", false, "04 02 01 03 "},
		{"name", false, "03 04 01 02 "},
		{"ip", false, "04 02 01 03 "}, // numeric, not text order
		{"mac", true, "04 03 02 01 "},
	};
	for (const auto &c : cases) {
		auto field = qv::parse_sort_field(c.field);
		ASSERT_TRUE(field) << c.field;
		// A fresh copy, so that no case starts from the order the previous one left.
		auto h = hosts;
		qv::sort_hosts(h, *field, c.reverse);
		EXPECT_EQ(order(h), c.want) << c.field << (c.reverse ? " reversed" : "");
	}
	EXPECT_FALSE(qv::parse_sort_field("speed"));
	// Each name in the table must parse back to its own field.
	for (const auto &s : qv::sort_names)
		EXPECT_EQ(qv::parse_sort_field(s.name), s.field);
}

TEST(Export, JsonHasEveryFieldExactWithNulls)
{
	// 2^53 + 1 is the first whole number a double cannot hold; a writer that went through one
	// would change it to 2^53.
	auto big = host("02:00:00:00:00:01", UINT32_MAX, 0, UINT64_MAX, (uint64_t(1) << 53) + 1,
			"a \"quoted\" name");
	big.row.ageing_timer = 7;
	auto j = nlohmann::json::parse(qv::hosts_json({big, host("02:00:00:00:00:02", 0, 0, 0, 0)}));
	ASSERT_EQ(j.size(), 2u);
	std::vector<std::string> keys;
	for (auto it = j[0].begin(); it != j[0].end(); ++it)
		keys.push_back(it.key());
	std::vector<std::string> fields(qv::export_fields.begin(), qv::export_fields.end());
	std::sort(fields.begin(), fields.end());
	EXPECT_EQ(keys, fields); // nlohmann::json iterates in key order
	EXPECT_EQ(j[0]["rx_bytes"].get<uint64_t>(), UINT64_MAX);
	EXPECT_EQ(j[0]["tx_bytes"].get<uint64_t>(), (uint64_t(1) << 53) + 1);
	EXPECT_EQ(j[0]["rx_rate"].get<uint64_t>(), UINT32_MAX);
	// One step of ageing_timer stands for two seconds, so 7 becomes 14.
	EXPECT_EQ(j[0]["idle_seconds"].get<uint64_t>(), 14u);
	EXPECT_EQ(j[0]["name"], "a \"quoted\" name");
	EXPECT_TRUE(j[0]["ipv4"].is_null());
	EXPECT_TRUE(j[1]["name"].is_null());
	EXPECT_EQ(qv::hosts_json({}), "[]\n");
}

TEST(Export, DirectJsonEqualsTheLibrarysDocument)
{
	// The direct writer against nlohmann::json's own output, with strings
	// that need escaping or are not UTF-8 (which the sanitiser never lets
	// through, but the writer must not depend on it).
	std::vector<qv::Host> hosts = {host("02:00:00:00:00:01", 1, 2, UINT64_MAX, 4, "plain"),
				       host("02:00:00:00:00:02", 0, 0, 0, 0, "q\"uo\\te\x01\x7f",
					    "10.0.0.2"),
				       host("02:00:00:00:00:03", 0, 0, 0, 0, "bad\xff utf8 caf\xc3\xa9")};
	hosts[1].row.ifname = "tab\there";
	hosts[2].row.is_ap = INT32_MIN;
	// IPv6 addresses: several, none (a table read, nothing for the host),
	// and no table at all for the third.
	hosts[0].ipv6 = std::vector<std::string>{"2001:db8::1", "fe80::1"};
	hosts[1].ipv6 = std::vector<std::string>{};
	for (int indent : {0, 2, 4}) {
		// The ordered variant keeps fields in the order they were added, so the comparison covers
		// field order as well as values.
		auto doc = nlohmann::ordered_json::array();
		for (const auto &h : hosts)
			doc.push_back(qv::host_json(h));
		// The replace handler puts U+FFFD in place of bytes that are not UTF-8; with the library's
		// default, dump would throw on the third host's name. The direct writer has to make the
		// same replacement.
		EXPECT_EQ(qv::hosts_json(hosts, indent),
			  doc.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
				  "\n")
			<< indent;
	}
}

TEST(Export, CsvQuotesWhatNeedsIt)
{
	// Names reach the CSV sanitised, but an alias may hold commas and
	// quotes, and the writer must not depend on the sanitiser for CR/LF.
	const std::string names[] = {"plain", "a,b", "say \"hi\"", "line\r\nbreak", ""};
	std::vector<qv::Host> hosts;
	for (const auto &n : names)
		hosts.push_back(host("02:00:00:00:00:01", 1, 2, 3, 4, n, "10.0.0.1"));
	hosts.push_back(host("02:00:00:00:00:02", 0, 0, 0, 0));
	auto rows = qvtest::read_csv(qv::hosts_csv(hosts));
	// One row for the header and one for each host: a line break inside a name must not start a
	// new row.
	ASSERT_EQ(rows.size(), hosts.size() + 1);
	EXPECT_EQ(rows[0], std::vector<std::string>(qv::export_fields.begin(), qv::export_fields.end()));
	for (size_t i = 0; i < std::size(names); i++) {
		ASSERT_EQ(rows[i + 1].size(), qv::export_fields.size());
		// Column 1 is the name and column 8 is rx_bytes; row 0 is the header, hence i + 1.
		EXPECT_EQ(rows[i + 1][1], names[i]);
		EXPECT_EQ(rows[i + 1][8], "3");
	}
	// A missing name and an empty one look the same in CSV, where JSON has null for the missing
	// one.
	EXPECT_EQ(rows.back()[1], "");
	EXPECT_EQ(rows.back()[2], "");
}

// A spreadsheet may run a cell that starts with one of these characters, so the writer puts an
// apostrophe before such text. A name that already begins with an apostrophe gets no second one.
TEST(Export, CsvCellsCannotStartAFormula)
{
	// Each of OWASP's formula starts, alone and with what needs quoting;
	// a minus inside a name or a negative number of ours is left alone.
	struct Case {
		std::string name, cell;
	} cases[] = {
		{"=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"},
		{"+1+1", "'+1+1"},
		{"-2+3", "'-2+3"},
		{"@SUM(A1)", "'@SUM(A1)"},
		{"\tx", "'\tx"},
		{"\rx", "'\rx"},
		{"=a,b", "'=a,b"},
		{"a=b", "a=b"},
		{"'quoted", "'quoted"},
		{"", ""},
	};
	std::vector<qv::Host> hosts;
	for (const auto &c : cases)
		hosts.push_back(host("02:00:00:00:00:01", 1, 2, 3, 4, c.name, "10.0.0.1"));
	// Interface names come from outside as well and get the same apostrophe, while the negative
	// is_ap below is a number and must not.
	hosts[0].row.ifname = "=cmd|' /C calc'!A0";
	hosts[0].row.is_ap = -1;
	std::string text = qv::hosts_csv(hosts);
	auto rows = qvtest::read_csv(text);
	ASSERT_EQ(rows.size(), hosts.size() + 1);
	for (size_t i = 0; i < std::size(cases); i++)
		EXPECT_EQ(rows[i + 1][1], cases[i].cell) << cases[i].name;
	EXPECT_EQ(rows[1][3], "'=cmd|' /C calc'!A0");
	EXPECT_EQ(rows[1][4], "-1");
	// Searches the raw text, because read_csv has already removed any quotes. This cell is also
	// why the loop below leaves the minus out of its set of characters.
	EXPECT_NE(text.find(",-1,"), std::string::npos) << "a number stays a number";
	// No cell, quoted or not, begins with a formula character.
	for (const auto &row : rows)
		for (const auto &cell : row)
			EXPECT_TRUE(cell.empty() || std::string_view("=+@\t\r").find(cell[0]) ==
							    std::string_view::npos)
				<< cell;
}

} // namespace
