// The table fits every width without wrapping, keeps the most useful
// columns, and top's frame fits its terminal.
#include <gtest/gtest.h>

#include "sanitise.h"
#include "table.h"
#include "top_frame.h"

namespace {

std::vector<qv::Host> lan()
{
	std::vector<qv::Host> hosts;
	for (int i = 0; i < 30; i++) {
		qv::Host h;
		char mac[18];
		// makers' MACs: no private mark
		std::snprintf(mac, sizeof mac, "00:00:00:00:00:%02X", i);
		h.row.mac = mac;
		h.row.ifname = "br-lan";
		h.row.rx_rate = 1000u * i;
		h.row.tx_rate = 7u * i;
		h.row.max_rx_rate = 123456789;
		h.row.rx_bytes = uint64_t(i) << 30;
		h.row.online_timer = 86400u * i;
		h.row.ageing_timer = i;
		if (i % 3)
			h.name = "host-with-a-long-name-" + std::to_string(i);
		if (i % 2)
			h.ipv4 = "192.168.100." + std::to_string(100 + i);
		hosts.push_back(h);
	}
	return hosts;
}

// Splits at gaps of two or more blanks, so a single blank stays inside its cell and "PEAK DOWN" is
// one word. At the last cell find gives npos, substr then takes the rest of the line, and the next
// search from npos ends the loop. A line feed would stay on the last cell, so callers that compare
// whole lines cut it off first.
std::vector<std::string> words(const std::string &line)
{
	std::vector<std::string> w;
	size_t i = 0;
	while ((i = line.find_first_not_of(' ', i)) != std::string::npos) {
		size_t end = line.find("  ", i);
		w.push_back(line.substr(i, end - i));
		i = end;
	}
	return w;
}

TEST(Table, FitsEveryWidthAndDropsTheLeastUsefulFirst)
{
	auto hosts = lan();
	struct Case {
		size_t width;
		std::vector<std::string> header;
	} cases[] = {
		{250, {"NAME", "ADDRESS", "MAC", "DOWN", "UP", "PEAK DOWN", "PEAK UP", "DOWNLOADED",
		       "UPLOADED", "ONLINE", "IDLE"}},
		{132, {"NAME", "ADDRESS", "MAC", "DOWN", "UP", "DOWNLOADED", "UPLOADED", "ONLINE",
		       "IDLE"}},
		{100, {"NAME", "ADDRESS", "MAC", "DOWN", "UP", "DOWNLOADED", "UPLOADED"}},
		{80, {"NAME", "MAC", "DOWN", "UP", "DOWNLOADED", "UPLOADED"}},
		{60, {"NAME", "MAC", "DOWN", "UP"}},
		{45, {"MAC", "DOWN", "UP"}},
		{30, {"MAC", "DOWN"}},
		{10, {"MAC"}},
	};
	for (const auto &c : cases) {
		auto lines = qv::render_table(hosts, {c.width, false});
		ASSERT_EQ(lines.size(), hosts.size() + 1);
		EXPECT_EQ(words(lines[0].substr(0, lines[0].size() - 1)), c.header) << c.width;
		for (const auto &l : lines) {
			ASSERT_EQ(l.back(), '\n');
			EXPECT_EQ(l.find('\n'), l.size() - 1);
			// The 1 taken off stands for the line feed that ends the line.
			EXPECT_LE(qv::display_width(l) - 1, c.width) << l;
			EXPECT_NE(l[l.size() - 2], ' ') << "trailing blank: " << l;
		}
		// Every shown column lines up: figures end where their header ends.
		if (c.width >= 45) {
			// The first DOWN in the header is the current rate, as PEAK DOWN and DOWNLOADED stand
			// to its right. Below 45 columns it is the last column or missing, so no blank follows
			// it that could be checked.
			size_t down_end = lines[0].find("DOWN") + 4;
			for (size_t i = 1; i < lines.size(); i++)
				EXPECT_EQ(lines[i][down_end], ' ') << lines[i];
		}
	}
}

// One very long name must not cost the others their room: the name column
// takes what the other columns leave, and a name is cut only when the line
// is as wide as the screen.
TEST(Table, NamesAreCutOnlyWhenTheLineIsFull)
{
	std::vector<qv::Host> hosts(3);
	const char *names[] = {"laptop-anna", "a-device-that-calls-itself-by-a-very-long-name", "tv"};
	for (int i = 0; i < 3; i++) {
		hosts[i].row.mac = "02:00:00:00:00:1" + std::to_string(i);
		hosts[i].row.rx_rate = 225000u >> i;
		hosts[i].row.tx_rate = 4425u << i;
		hosts[i].row.rx_bytes = 20447232u << i;
		hosts[i].row.tx_bytes = 369664u;
		hosts[i].name = names[i];
	}
	auto at80 = qv::render_table_text(hosts, {80, false});
	// The two blanks after the name show that it ends there in full and the column gap follows.
	EXPECT_NE(at80.find("laptop-anna  "), std::string::npos) << at80;
	for (size_t width = 20; width <= 200; width++) {
		auto lines = qv::render_table(hosts, {width, false});
		// On narrow screens the name column is dropped, and there is no name to examine.
		if (lines[0].rfind("NAME", 0) != 0)
			continue;
		size_t header = lines[0].size() - 1; // its last column is a figure, right-aligned
		for (size_t i = 1; i < lines.size(); i++) {
			std::string cell = words(lines[i])[0];
			bool cut = cell != names[i - 1];
			if (cut)
				EXPECT_EQ(header, width) << cell << " cut with room to spare:\n" << lines[0] << lines[i];
			else
				EXPECT_LE(header, width);
		}
	}
}

TEST(Table, RawShowsExactIntegers)
{
	auto hosts = lan();
	auto lines = qv::render_table({hosts[29]}, {250, true});
	auto w = words(lines[1].substr(0, lines[1].size() - 1));
	std::vector<std::string> want = {"host-with-a-long-name-29", "192.168.100.129", "00:00:00:00:00:1D",
					 "29000", "203", "123456789", "0", "31138512896", "0",
					 "2505600", "58"};
	EXPECT_EQ(w, want);
}

// A private (locally administered) MAC has a '*' after it, and the columns
// after the MAC stay lined up with it there.
TEST(Table, PrivateMacsAreMarked)
{
	auto hosts = lan();
	hosts[3].row.mac = "DA:A1:19:00:00:03";
	hosts[4].row.mac = "03:00:00:00:00:04"; // multicast: not a host's private MAC
	for (size_t width : {80, 45}) {
		auto lines = qv::render_table(hosts, {width, false});
		size_t marks = 0, down_end = lines[0].find("DOWN") + 4;
		for (size_t i = 1; i < lines.size(); i++) {
			marks += lines[i].find("00:00:03*") != std::string::npos;
			EXPECT_EQ(lines[i].find("00:00:04*"), std::string::npos) << lines[i];
			EXPECT_EQ(lines[i][down_end], ' ') << lines[i];
		}
		EXPECT_EQ(marks, 1u) << width;
	}
}

TEST(TopFrame, FitsTheTerminalWithTotalsFirst)
{
	auto hosts = lan();
	for (auto [width, height] : {std::pair<size_t, size_t>{80, 24}, {132, 50}, {40, 10}, {20, 3}}) {
		qv::TopView view;
		view.width = width;
		view.height = height;
		auto lines = qv::render_top_frame(hosts, view);
		// The frame has header_line lines above the column header, then the header, then one line
		// per host, cut at the height of the terminal.
		ASSERT_EQ(lines.size(), std::min<size_t>(height, hosts.size() + qv::header_line + 1))
			<< width << "x" << height;
		for (const auto &l : lines) {
			EXPECT_LE(qv::display_width(l), width) << l;
			// Unlike the lines of render_table, those of a frame carry no line feed.
			EXPECT_EQ(l.find('\n'), std::string::npos);
			EXPECT_EQ(l.find('\x1b'), std::string::npos);
		}
		EXPECT_EQ(lines[0].rfind("30 hosts   down ", 0), 0u) << lines[0];
		// A frame too short to reach the first host has no row to look at.
		if (height > qv::header_line + 1) {
			EXPECT_EQ(lines[qv::header_line].rfind(width >= 45 ? "NAME" : "MAC", 0), 0u)
				<< lines[qv::header_line];
			// Busiest first: host 29 has the highest rate.
			EXPECT_NE(lines[qv::header_line + 1].find("1D"), std::string::npos)
				<< lines[qv::header_line + 1];
		}
	}
}

TEST(TopFrame, TotalsSortAndProblem)
{
	auto hosts = lan();
	qv::TopView view;
	view.width = 200;
	view.sort = qv::SortField::idle;
	view.reverse = true;
	auto lines = qv::render_top_frame(hosts, view);
	// 1000 * (0 + ... + 29) bytes/s down is 3.48 Mbit/s; 7 * 435 up.
	EXPECT_EQ(lines[0], "30 hosts   down 3.48 Mbit/s   up 24.4 kbit/s   downloaded 435 GiB   "
			    "uploaded 0 B");
	EXPECT_EQ(lines[1].rfind("sorted by idle, reversed", 0), 0u) << lines[1];
	EXPECT_NE(lines[qv::header_line + 1].find("00:00:00:00:00:00"), std::string::npos);
	view.problem = "cannot read /proc/quorvane: No such file or directory";
	lines = qv::render_top_frame({}, view);
	EXPECT_EQ(lines[0].rfind("0 hosts", 0), 0u);
	EXPECT_EQ(lines[1], view.problem);
}

} // namespace

// Columns by display width: a wide character takes two, a combining mark
// none, so names in any script leave every later column where it belongs.
TEST(Width, WideCombiningAndZeroWidthCharacters)
{
	struct Case {
		std::string text;
		size_t width;
	} cases[] = {
		{"tv", 2},
		{"\xe3\x83\xaa\xe3\x83\x93\xe3\x83\xb3\xe3\x82\xb0TV", 10}, // リビングTV
		{"cafe\xcc\x81", 4},                                        // café, e and U+0301
		{"caf\xc3\xa9", 4},                                         // café, é
		{"\xed\x95\x9c\xea\xb5\xad", 4},                            // 한국
		{"\xef\xbc\xa1\xef\xbc\xa2", 4},                            // ＡＢ fullwidth
		{"\xf0\x9f\x98\x80", 2},                                    // an emoji
		{"\xf0\xa0\x80\x80", 2},                                    // U+20000, plane 2
		{"a\xe2\x80\x8b" "b", 2},                                   // a zero-width space
		{"\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7", 2},                // क्ष: a virama joins
		{"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", 4},                    // Hebrew
		{"\xff", 1},                                                // not UTF-8
	};
	for (const Case &c : cases)
		EXPECT_EQ(qv::display_width(c.text), c.width) << c.text;
	const std::string tv = "\xe3\x83\xaa\xe3\x83\x93\xe3\x83\xb3\xe3\x82\xb0TV";
	EXPECT_EQ(qv::cut_to_width(tv, 3), "\xe3\x83\xaa") << "a wide character is not split";
	EXPECT_EQ(qv::cut_to_width(tv, 9), tv.substr(0, 13));
	EXPECT_EQ(qv::cut_to_width("cafe\xcc\x81!", 4), "cafe\xcc\x81") << "a mark stays with its letter";

	// list's table: the MAC column begins in the same column on every line.
	auto hosts = lan();
	hosts.resize(4);
	hosts[0].name = tv;
	hosts[1].name = "cafe\xcc\x81";
	hosts[2].name = "\xed\x95\x9c\xea\xb5\xad";
	hosts[3].name = "plain";
	for (size_t width : {size_t(80), size_t(132), size_t(30)}) {
		auto lines = qv::render_table(hosts, {width, false});
		ASSERT_EQ(lines.size(), 5u);
		size_t mac_at = qv::display_width(lines[0].substr(0, lines[0].find("MAC")));
		for (size_t i = 1; i < lines.size(); i++) {
			size_t at = lines[i].find("00:00:00:00:00:");
			ASSERT_NE(at, std::string::npos) << lines[i];
			EXPECT_EQ(qv::display_width(lines[i].substr(0, at)), mac_at) << width << ": " << lines[i];
			EXPECT_LE(qv::display_width(lines[i]) - 1, width) << lines[i];
		}
	}
}
