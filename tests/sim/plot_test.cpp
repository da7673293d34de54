// The SVG chart and the rate recorder behind --plot, and the listing reader
// that feeds them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "listing.h"
#include "plot.h"
#include "script.h"

namespace {

using sim::Chart;
using sim::PlotLine;

// Every element closed in order, attributes quoted: enough for a browser.
::testing::AssertionResult well_formed(const std::string &svg)
{
	std::vector<std::string> open;
	size_t i = svg.find("<svg");
	if (svg.rfind("<?xml", 0) != 0 || i == std::string::npos)
		return ::testing::AssertionFailure() << "no XML declaration or svg element";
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
			open.push_back(tag.substr(0, tag.find(' ')));
		}
		// Text between tags must not hold a raw '&' that is no entity.
		size_t next = svg.find('<', end);
		std::string text = svg.substr(end + 1, next - end - 1);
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
	for (size_t i = svg.find("<" + element + " "); i != std::string::npos;
	     i = svg.find("<" + element + " ", i + 1)) {
		size_t end = svg.find('>', i);
		size_t a = svg.find(" " + name + "=\"", i);
		if (a == std::string::npos || a > end)
			continue;
		a += name.size() + 3;
		out.push_back(svg.substr(a, svg.find('"', a) - a));
	}
	return out;
}

std::vector<std::pair<double, double>> polyline_points(const std::string &svg, size_t n)
{
	std::vector<std::pair<double, double>> out;
	std::istringstream in(attributes(svg, "polyline", "points").at(n));
	double x, y;
	char comma;
	while (in >> x >> comma >> y)
		out.push_back({x, y});
	return out;
}

TEST(Plot, AxisTicksAreRoundAndCoverTheMaximum)
{
	struct Case {
		double max;
		std::vector<double> ticks;
	} cases[] = {
		{0, {0, 0.2, 0.4, 0.6, 0.8, 1.0}},
		{1000, {0, 200, 400, 600, 800, 1000}},
		{1234, {0, 500, 1000, 1500}},
		{7, {0, 2, 4, 6, 8}},
		{1.2e6, {0, 5e5, 1e6, 1.5e6}},
		{29.5, {0, 10, 20, 30}},
	};
	for (const auto &c : cases) {
		std::vector<double> t = sim::axis_ticks(c.max);
		ASSERT_EQ(t.size(), c.ticks.size()) << c.max;
		for (size_t i = 0; i < t.size(); i++)
			EXPECT_NEAR(t[i], c.ticks[i], 1e-9) << c.max << " tick " << i;
	}
}

TEST(Plot, ChartHasAxesTicksLinesAndLegend)
{
	Chart c;
	c.title = "rates <of> A&B";
	c.x_label = "time (s)";
	c.y_label = "rate (bytes/s)";
	c.lines.push_back({"AA:BB rx", 0, false, {{{0, 0}, {10, 1.5e6}, {20, 750000}}}});
	c.lines.push_back({"AA:BB tx", 0, true, {{{2, 100}, {4, 200}}, {{8, 300}}}});
	std::string svg = sim::chart_svg(c);

	EXPECT_TRUE(well_formed(svg));
	EXPECT_NE(svg.find("rates &lt;of&gt; A&amp;B"), std::string::npos);
	EXPECT_NE(svg.find(">time (s)<"), std::string::npos);
	EXPECT_NE(svg.find(">rate (bytes/s)<"), std::string::npos);
	for (const char *tick : {">0<", ">5<", ">20<", ">500k<", ">1M<", ">1.5M<"})
		EXPECT_NE(svg.find(tick), std::string::npos) << tick;
	// One polyline per stretch of two points or more; a lone point is a dot.
	EXPECT_EQ(attributes(svg, "polyline", "points").size(), 2u);
	EXPECT_NE(svg.find("<circle "), std::string::npos);
	EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos);
	EXPECT_NE(svg.find(">AA:BB rx</text>"), std::string::npos);
	EXPECT_NE(svg.find(">AA:BB tx</text>"), std::string::npos);

	// Points fall inside the axes: (0, 0) at the corner, the largest value
	// on the top edge, time to the right.
	auto axes = attributes(svg, "path", "d");
	ASSERT_EQ(axes.size(), 1u);
	double left, top, bottom, right;
	ASSERT_EQ(std::sscanf(axes[0].c_str(), "M%lf %lf V%lf H%lf", &left, &top, &bottom, &right),
	          4)
	    << axes[0];
	auto p = polyline_points(svg, 0);
	ASSERT_EQ(p.size(), 3u);
	EXPECT_DOUBLE_EQ(p[0].first, left);
	EXPECT_DOUBLE_EQ(p[0].second, bottom);
	EXPECT_DOUBLE_EQ(p[1].second, top);
	EXPECT_NEAR(p[2].second, (top + bottom) / 2, 0.1);
	EXPECT_LT(p[0].first, p[1].first);
	EXPECT_LT(p[1].first, p[2].first);
	EXPECT_NEAR(p[2].first, right, 0.1);
}

TEST(Plot, EmptyChartIsStillADocument)
{
	Chart c;
	c.title = "nothing";
	EXPECT_TRUE(well_formed(sim::chart_svg(c)));
}

sim::ListingRow row(const char *mac, uint32_t rx_rate, uint32_t tx_rate)
{
	sim::ListingRow r;
	r.mac = mac;
	r.rx_rate = rx_rate;
	r.tx_rate = tx_rate;
	return r;
}

TEST(Plot, RecorderBreaksALineWhereTheHostWasNotListed)
{
	sim::RateRecorder rec;
	rec.sample(2, {row("BB", 10, 1), row("AA", 100, 5)});
	rec.sample(4, {row("AA", 200, 6)});
	rec.sample(6, {row("AA", 300, 7), row("BB", 30, 3)});
	Chart c = rec.chart("t", "time (s)");

	ASSERT_EQ(c.lines.size(), 4u);
	EXPECT_EQ(c.lines[0].label, "AA rx");
	EXPECT_EQ(c.lines[1].label, "AA tx");
	EXPECT_EQ(c.lines[2].label, "BB rx");
	EXPECT_FALSE(c.lines[0].dashed);
	EXPECT_TRUE(c.lines[1].dashed);
	EXPECT_EQ(c.lines[0].colour, c.lines[1].colour);
	EXPECT_NE(c.lines[0].colour, c.lines[2].colour);

	ASSERT_EQ(c.lines[0].runs.size(), 1u);
	ASSERT_EQ(c.lines[0].runs[0].size(), 3u);
	EXPECT_EQ(c.lines[0].runs[0][2].x, 6);
	EXPECT_EQ(c.lines[0].runs[0][2].y, 300);
	EXPECT_EQ(c.lines[1].runs[0][1].y, 6);
	ASSERT_EQ(c.lines[2].runs.size(), 2u);
	EXPECT_EQ(c.lines[2].runs[1][0].x, 6);
	EXPECT_EQ(c.lines[3].runs[1][0].y, 3);
}

TEST(Plot, WriteSvgWritesTheDocumentOrSaysWhy)
{
	Chart c;
	c.lines.push_back({"x", 1, false, {{{1, 1}, {2, 2}}}});
	std::string path = ::testing::TempDir() + "quorvane_plot_test.svg";
	sim::write_svg(path, c);
	std::ifstream in(path);
	std::stringstream got;
	got << in.rdbuf();
	EXPECT_EQ(got.str(), sim::chart_svg(c));
	std::remove(path.c_str());

	EXPECT_THROW(sim::write_svg("/nonexistent-dir/x.svg", c), sim::ScriptError);
}

TEST(Listing, ReadsEveryColumn)
{
	std::string text =
		"mac:  ifname  is_ap  assoc  online_timer  ageing_timer  rx_bytes  tx_bytes  "
		"rx_rate  tx_rate  max_rx_rate  max_tx_rate  \n"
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
	EXPECT_EQ(rows[1].rx_bytes, 4294967296u);
	EXPECT_EQ(rows[1].tx_rate, 2u);

	EXPECT_THROW(sim::parse_listing(""), sim::ScriptError);
	EXPECT_THROW(sim::parse_listing("cat: /proc/quorvane: -2\n"), sim::ScriptError);
	EXPECT_THROW(sim::parse_listing(text + "00:1A  br-lan  0\n"), sim::ScriptError);
}

} // namespace
