// The SVG chart and the rate recorder behind --plot, and the listing reader
// that feeds them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "listing.h"
#include "proc/listing_format.h"
#include "plot.h"
#include "script.h"

namespace {

using sim::Chart;

// Every element closed in order, attributes quoted: enough for a browser.
::testing::AssertionResult well_formed(const std::string &svg)
{
	// Names of the elements still open, innermost last; a closing tag must match the last one.
	std::vector<std::string> open;
	size_t i = svg.find("<svg");
	if (svg.rfind("<?xml", 0) != 0 || i == std::string::npos)
		return ::testing::AssertionFailure() << "no XML declaration or svg element";
	// The scan starts at the svg element, since the XML declaration has no closing tag and would
	// stay on the stack.
	while ((i = svg.find('<', i)) != std::string::npos) {
		size_t end = svg.find('>', i);
		if (end == std::string::npos)
			return ::testing::AssertionFailure() << "unclosed tag at " << i;
		std::string tag = svg.substr(i + 1, end - i - 1);
		if (std::count(tag.begin(), tag.end(), '"') % 2)
			return ::testing::AssertionFailure() << "odd quotes in <" << tag << ">";
		if (tag[0] == '/') {
			if (open.empty() || open.back() != tag.substr(1))
				return ::testing::AssertionFailure() << "stray </" << tag << ">";
			open.pop_back();
		} else if (tag.back() != '/') {
			// The name ends at the first space; a tag without attributes has none, and substr then
			// takes all of it.
			open.push_back(tag.substr(0, tag.find(' ')));
		}
		// Text between tags must not hold a raw '&' that is no entity.
		size_t next = svg.find('<', end);
		// After the last tag next is npos, which makes the length huge; substr cuts it at the end
		// of the document.
		std::string text = svg.substr(end + 1, next - end - 1);
		// compare gives 0 on a match, so the condition holds only when none of the four entities
		// starts at this &.
		for (size_t a = text.find('&'); a != std::string::npos; a = text.find('&', a + 1))
			if (text.compare(a, 5, "&amp;") && text.compare(a, 4, "&lt;") &&
			    text.compare(a, 4, "&gt;") && text.compare(a, 6, "&quot;"))
				return ::testing::AssertionFailure() << "raw & in " << text;
		i = end;
	}
	if (!open.empty())
		return ::testing::AssertionFailure() << "<" << open.back() << "> never closed";
	return ::testing::AssertionSuccess();
}

// The values of one attribute in every element of one kind, in order.
std::vector<std::string> attributes(const std::string &svg, const std::string &element,
				    const std::string &name)
{
	std::vector<std::string> out;
	// The space after the element name keeps a search for one element from matching a longer name
	// that begins the same way.
	for (size_t i = svg.find("<" + element + " "); i != std::string::npos;
	     i = svg.find("<" + element + " ", i + 1)) {
		size_t end = svg.find('>', i);
		// The leading space does the same for attributes: a search for x does not stop at rx.
		size_t a = svg.find(" " + name + "=\"", i);
		// A match beyond the end of the tag belongs to a later element, so this one lacks the
		// attribute and adds nothing.
		if (a == std::string::npos || a > end)
			continue;
		// Steps over the space, the name, the equals sign and the opening quote.
		a += name.size() + 3;
		out.push_back(svg.substr(a, svg.find('"', a) - a));
	}
	return out;
}

std::vector<std::pair<double, double>> points(const std::string &list)
{
	std::vector<std::pair<double, double>> out;
	std::istringstream in(list);
	double x, y;
	char comma;
	// Reads pairs such as "10,20 30,40" and stops at the end or at the first pair that is not
	// complete.
	while (in >> x >> comma >> y)
		out.push_back({x, y});
	return out;
}

// One panel of the document: its band (the plot area) and what is drawn in it.
struct Panel {
	std::string svg;
	// SVG y grows downwards, so top is the smallest y. mid is the zero line: received rates rise
	// above it, sent rates hang below it.
	double top = 0, bottom = 0, mid = 0, left = 0, right = 0;
	std::vector<std::vector<std::pair<double, double>>> lines; // polylines, in order
};

std::vector<Panel> panels(const std::string &svg)
{
	std::vector<Panel> out;
	const std::string open = "<g class=\"panel\">";
	for (size_t i = svg.find(open); i != std::string::npos;) {
		size_t next = svg.find(open, i + 1);
		Panel p;
		// A panel's text runs to the next panel's opening tag; the last one runs to the end of the
		// document and also holds what is drawn after the panels.
		p.svg = svg.substr(i, next == std::string::npos ? std::string::npos : next - i);
		// The plot area is recognised by its fill colour, then the search goes back to the start
		// of that rect. A new colour in the chart has to be changed here too.
		size_t band = p.svg.find("fill=\"#fafafa\"");
		size_t rect = p.svg.rfind("<rect ", band);
		std::string r = p.svg.substr(rect, band - rect);
		double w, h;
		// sscanf returns 4 only when the attributes come in exactly this order. The check is an
		// EXPECT because an ASSERT cannot be used in a function that returns a value.
		EXPECT_EQ(std::sscanf(r.c_str(),
				      "<rect x=\"%lf\" y=\"%lf\" width=\"%lf\" height=\"%lf\"",
				      &p.left, &p.top, &w, &h),
			  4)
		    << r;
		p.right = p.left + w;
		p.bottom = p.top + h;
		p.mid = p.top + h / 2;
		for (const auto &pts : attributes(p.svg, "polyline", "points"))
			p.lines.push_back(points(pts));
		out.push_back(p);
		i = next;
	}
	return out;
}

TEST(Plot, AxisTicksAreRoundAndCoverTheMaximum)
{
	// The expected steps are max / about rounded up to 1, 2 or 5 times a power of ten: 1234 / 5 =
	// 246.8 gives 500, and the ticks go on to 1500, the first one not below the maximum. A maximum
	// of 0 is given an axis from 0 to 1.
	struct Case {
		double max;
		unsigned about;
		std::vector<double> ticks;
	} cases[] = {
		{0, 5, {0, 0.2, 0.4, 0.6, 0.8, 1.0}},
		{1000, 5, {0, 200, 400, 600, 800, 1000}},
		{1234, 5, {0, 500, 1000, 1500}},
		{7, 5, {0, 2, 4, 6, 8}},
		{1.2e6, 5, {0, 5e5, 1e6, 1.5e6}},
		{29.5, 5, {0, 10, 20, 30}},
		{30, 10, {0, 5, 10, 15, 20, 25, 30}},
		{1040, 4, {0, 500, 1000, 1500}},
		{4000, 4, {0, 1000, 2000, 3000, 4000}},
	};
	for (const auto &c : cases) {
		std::vector<double> t = sim::axis_ticks(c.max, c.about);
		ASSERT_EQ(t.size(), c.ticks.size()) << c.max;
		// Steps such as 0.2 have no exact binary form, hence the tolerance.
		for (size_t i = 0; i < t.size(); i++)
			EXPECT_NEAR(t[i], c.ticks[i], 1e-9) << c.max << " tick " << i;
	}
}

TEST(Plot, APanelPerHostOnOneTimeAxis)
{
	Chart c;
	// The titles hold characters that XML reserves, so that the chart has to escape them.
	c.title = "rates <of> A&B";
	c.x_label = "time (s)";
	sim::PlotPanel busy;
	busy.title = "desk<top>";
	busy.detail = "AA:BB on br-lan";
	// A half is a list of stretches, each a list of time and rate points. tx gets two stretches,
	// the second with a single point, which cannot make a line.
	busy.rx = {{{2, 0}, {10, 1.5e6}, {20, 750000}}};
	busy.tx = {{{2, 100}, {4, 200}}, {{8, 300}}};
	sim::PlotPanel quiet;
	quiet.title = "CC:DD";
	quiet.rx = {{{2, 40}, {10, 20}}};
	quiet.tx = {{{2, 0}, {10, 0}}};
	quiet.marks = {{10, "deleted"}};
	c.panels = {busy, quiet};
	std::string svg = sim::chart_svg(c);

	EXPECT_TRUE(well_formed(svg));
	EXPECT_NE(svg.find("rates &lt;of&gt; A&amp;B"), std::string::npos);
	EXPECT_NE(svg.find(">time (s)<"), std::string::npos);
	// The brackets are part of the search, so that 4 is not found inside 40. 1.5M and 300 belong
	// to the busy panel's two halves, 40 to the quiet one.
	for (const char *tick : {">0<", ">4<", ">20<", ">1.5M<", ">300<", ">40<"})
		EXPECT_NE(svg.find(tick), std::string::npos) << tick;

	auto ps = panels(svg);
	ASSERT_EQ(ps.size(), 2u);
	EXPECT_NE(ps[0].svg.find("desk&lt;top&gt;"), std::string::npos);
	EXPECT_NE(ps[0].svg.find("AA:BB on br-lan"), std::string::npos);
	EXPECT_NE(ps[1].svg.find(">CC:DD<"), std::string::npos);
	EXPECT_LT(ps[0].bottom, ps[1].top) << "panels are stacked, not overlaid";

	// Busy panel: rx above the centre line, its largest value on the band's
	// top edge; tx below, its two stretches a line and a dot.
	ASSERT_EQ(ps[0].lines.size(), 2u);
	const auto &rx = ps[0].lines[0];
	ASSERT_EQ(rx.size(), 3u);
	EXPECT_DOUBLE_EQ(rx[0].second, ps[0].mid);
	EXPECT_DOUBLE_EQ(rx[1].second, ps[0].top);
	// 750000 is half of the panel's peak of 1.5 million, so it lies halfway between the centre
	// line and the top.
	EXPECT_NEAR(rx[2].second, (ps[0].top + ps[0].mid) / 2, 0.1);
	for (const auto &p : ps[0].lines[1])
		EXPECT_GT(p.second, ps[0].mid) << "tx is drawn below the line";
	EXPECT_NE(ps[0].svg.find("<circle "), std::string::npos);
	EXPECT_NEAR(rx[2].first, ps[0].right, 0.1) << "the latest time ends the axis";

	// The quiet host is drawn on its own scale, as tall as the busy one:
	// 40 bytes/s reaches the top of its band.
	ASSERT_EQ(ps[1].lines.size(), 2u);
	EXPECT_DOUBLE_EQ(ps[1].lines[0][0].second, ps[1].top);
	// One time axis: the same time is the same x in every panel.
	EXPECT_DOUBLE_EQ(ps[1].lines[0][1].first, rx[1].first);
	// A half that never left 0 sits on the centre line.
	for (const auto &p : ps[1].lines[1])
		EXPECT_DOUBLE_EQ(p.second, ps[1].mid);

	// The mark: a vertical line at its time, labelled, in its panel only.
	EXPECT_EQ(ps[0].svg.find("class=\"mark\""), std::string::npos);
	// Cutting the text at the mark first makes the first line found the mark's own and not one
	// drawn earlier in the panel.
	auto mark_x = attributes(ps[1].svg.substr(ps[1].svg.find("class=\"mark\"")), "line", "x1");
	ASSERT_FALSE(mark_x.empty());
	EXPECT_NEAR(std::stod(mark_x[0]), rx[1].first, 0.1);
	EXPECT_NE(ps[1].svg.find(">deleted</text>"), std::string::npos);
}

TEST(Plot, AChartWithoutPanelsSaysWhy)
{
	Chart c;
	c.title = "nothing";
	c.note = "nothing to draw: the capture lasts 0.5s";
	std::string svg = sim::chart_svg(c);
	EXPECT_TRUE(well_formed(svg));
	EXPECT_TRUE(panels(svg).empty());
	EXPECT_NE(svg.find(">nothing to draw: the capture lasts 0.5s</text>"), std::string::npos);
	// A chart with no title, note or panels must still give a valid document.
	EXPECT_TRUE(well_formed(sim::chart_svg(Chart{})));
}

sim::ListingRow row(const char *mac, uint32_t rx_rate, uint32_t tx_rate, uint64_t online = 0)
{
	sim::ListingRow r;
	r.mac = mac;
	r.ifname = "br-lan";
	r.rx_rate = rx_rate;
	r.tx_rate = tx_rate;
	r.online_timer = online;
	return r;
}

TEST(Plot, RecorderBreaksALineWhereTheHostWasNotListedOrLearnedAgain)
{
	// BB is missing at 4 s, so its line breaks there. AA is in every sample, but its online timer
	// runs 2, 4, 6 and then falls back to 2, which shows that it was learned again and starts a
	// second stretch at 8 s.
	sim::RateRecorder rec;
	rec.sample(2, {row("BB", 10, 1, 2), row("AA", 100, 5, 2)});
	rec.sample(4, {row("AA", 200, 6, 4)});
	rec.sample(6, {row("AA", 300, 7, 6), row("BB", 30, 3, 2)});
	rec.sample(8, {row("AA", 400, 8, 2), row("BB", 40, 4, 4)}); // AA deleted and back
	Chart c = rec.chart("t", "time (s)");

	ASSERT_EQ(c.panels.size(), 2u);
	// Panels come in MAC order, although BB was the first row sampled.
	const auto &aa = c.panels[0];
	const auto &bb = c.panels[1];
	EXPECT_EQ(aa.title, "AA");
	EXPECT_EQ(bb.title, "BB");
	ASSERT_EQ(aa.rx.size(), 2u);
	ASSERT_EQ(aa.rx[0].size(), 3u);
	EXPECT_EQ(aa.rx[0][2].x, 6);
	EXPECT_EQ(aa.rx[0][2].y, 300);
	EXPECT_EQ(aa.tx[0][1].y, 6);
	EXPECT_EQ(aa.rx[1][0].y, 400);
	ASSERT_EQ(bb.rx.size(), 2u);
	// A host seen once before the gap keeps a stretch of one point.
	EXPECT_EQ(bb.rx[0].size(), 1u);
	EXPECT_EQ(bb.rx[1][0].x, 6);
	EXPECT_EQ(bb.tx[1][1].y, 4);
	// Counts calls of sample, not rows.
	EXPECT_EQ(rec.samples(), 4u);
}

TEST(Plot, RecorderNamesHostsAndMarksEvents)
{
	sim::RateRecorder rec;
	// The name and the mark are given in lower case and before the host is first sampled; both
	// must still reach the panel of the upper-case MAC in the listing.
	rec.name("aa:bb:cc:dd:ee:01", "laptop");
	rec.mark(3, "aa:bb:cc:dd:ee:02", "deleted");
	rec.sample(2, {row("AA:BB:CC:DD:EE:01", 1, 1), row("AA:BB:CC:DD:EE:02", 1, 1)});
	Chart c = rec.chart("t", "time (s)");
	ASSERT_EQ(c.panels.size(), 2u);
	EXPECT_EQ(c.panels[0].title, "laptop");
	// A named host shows its MAC in the detail; without a name the MAC is the title and is not
	// repeated.
	EXPECT_EQ(c.panels[0].detail, "AA:BB:CC:DD:EE:01  on br-lan");
	EXPECT_TRUE(c.panels[0].marks.empty());
	EXPECT_EQ(c.panels[1].title, "AA:BB:CC:DD:EE:02");
	EXPECT_EQ(c.panels[1].detail, "on br-lan");
	ASSERT_EQ(c.panels[1].marks.size(), 1u);
	EXPECT_EQ(c.panels[1].marks[0].x, 3);
	EXPECT_EQ(c.panels[1].marks[0].label, "deleted");
	EXPECT_TRUE(c.note.empty());

	// A host never listed gets no panel, even with a mark; no sample, no panel.
	sim::RateRecorder none;
	none.mark(1, "aa:bb:cc:dd:ee:03", "deleted");
	EXPECT_TRUE(none.chart("t", "x").panels.empty());
}

TEST(Plot, RecorderKeepsTheBusiestHostsWhenThereAreTooMany)
{
	sim::RateRecorder rec;
	std::vector<sim::ListingRow> rows;
	// Three hosts over the limit, so exactly three must be left out and counted in the note.
	size_t n = sim::RateRecorder::MAX_PANELS + 3;
	std::vector<std::string> macs;
	for (size_t i = 0; i < n; i++) {
		// 17 characters and the terminating zero. The index fills two hex digits, so this holds
		// for up to 256 hosts.
		char mac[18];
		std::snprintf(mac, sizeof(mac), "02:00:00:00:00:%02zX", i);
		macs.push_back(mac);
	}
	// Host i moves i * 10 bytes/s, so hosts 0, 1 and 2 are the quietest.
	for (size_t i = 0; i < n; i++)
		rows.push_back(row(macs[i].c_str(), uint32_t(i * 10), 0));
	rec.sample(2, rows);
	Chart c = rec.chart("t", "x");
	ASSERT_EQ(c.panels.size(), sim::RateRecorder::MAX_PANELS);
	EXPECT_EQ(c.note, "3 more hosts with less traffic not drawn");
	for (size_t i = 0; i < c.panels.size(); i++)
		EXPECT_EQ(c.panels[i].title, macs[i + 3]) << "in MAC order, the quietest left out";
}

TEST(Plot, WriteSvgWritesTheDocumentOrSaysWhy)
{
	Chart c;
	sim::PlotPanel p;
	p.title = "x";
	p.rx = {{{1, 1}, {2, 2}}};
	c.panels.push_back(p);
	std::string path = ::testing::TempDir() + "quorvane_plot_test.svg";
	sim::write_svg(path, c);
	std::ifstream in(path);
	std::stringstream got;
	got << in.rdbuf();
	EXPECT_EQ(got.str(), sim::chart_svg(c));
	std::remove(path.c_str());

	// The folder does not exist, so the file cannot be opened, and that must be reported as an
	// error.
	EXPECT_THROW(sim::write_svg("/nonexistent-dir/x.svg", c), sim::ScriptError);
}

TEST(Listing, ReadsEveryColumn)
{
	// After the MAC and the interface the columns are is_ap, assoc, online and ageing timer,
	// received and sent bytes, received and sent rate, then the largest of each rate. The header
	// macro is joined to the rows as a string literal.
	std::string text =
		QUORVANE_LISTING_HEADER
		"00:1A:2B:3C:4D:5E  br-lan  0  1  6  2  999  300  199  0  300  150  \n"
		"02:00:00:00:00:40  ra0  1  -1  8  0  4294967296  5  1  2  3  4  \n";
	auto rows = sim::parse_listing(text);
	ASSERT_EQ(rows.size(), 2u);
	EXPECT_EQ(rows[0].mac, "00:1A:2B:3C:4D:5E");
	EXPECT_EQ(rows[0].ifname, "br-lan");
	EXPECT_EQ(rows[0].assoc, 1);
	EXPECT_EQ(rows[0].online_timer, 6u);
	EXPECT_EQ(rows[0].ageing_timer, 2u);
	EXPECT_EQ(rows[0].rx_bytes, 999u);
	EXPECT_EQ(rows[0].tx_bytes, 300u);
	EXPECT_EQ(rows[0].rx_rate, 199u);
	EXPECT_EQ(rows[0].max_rx_rate, 300u);
	EXPECT_EQ(rows[0].max_tx_rate, 150u);
	EXPECT_EQ(rows[1].is_ap, 1);
	EXPECT_EQ(rows[1].assoc, -1);
	// 2 to the power of 32, one more than a 32-bit counter can hold.
	EXPECT_EQ(rows[1].rx_bytes, 4294967296u);
	EXPECT_EQ(rows[1].tx_rate, 2u);

	// Text without the header is refused, whether empty or an error message, and one short row
	// refuses the whole listing even after good rows.
	EXPECT_THROW(sim::parse_listing(""), sim::ScriptError);
	EXPECT_THROW(sim::parse_listing("cat: /proc/quorvane: -2\n"), sim::ScriptError);
	EXPECT_THROW(sim::parse_listing(text + "00:1A  br-lan  0\n"), sim::ScriptError);
}

} // namespace
