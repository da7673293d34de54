// quorvane-sim demo: it runs, exits 0, says the same every time, and its
// story shows in the listings and the kernel log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "demo.h"
#include "hosted/hosted.h"
#include "listing.h"
#include "script.h"

namespace {

struct SimRun {
	int status;
	std::string out, err;
};

SimRun demo(const sim::DemoOptions &o)
{
	std::ostringstream out, err;
	int status = sim::run_demo(o, out, err);
	hosted::reset();
	return {status, out.str(), err.str()};
}

// The listing printed under a heading.
std::vector<sim::ListingRow> listing_at(const std::string &out, const std::string &heading)
{
	size_t at = out.find(heading + "\n");
	if (at == std::string::npos)
		throw std::runtime_error("no heading " + heading);
	size_t start = at + heading.size() + 1;
	size_t end = out.find("---", start);
	return sim::parse_listing(out.substr(start, end - start));
}

const sim::ListingRow *host(const std::vector<sim::ListingRow> &rows, const char *mac)
{
	for (const auto &r : rows)
		if (r.mac == mac)
			return &r;
	return nullptr;
}

TEST(Demo, RunsTellsItsStoryAndRepeatsItself)
{
	SimRun r = demo({});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");

	// A listing every 2 s up to 30 s.
	for (int t = 2; t <= 30; t += 2)
		EXPECT_NE(r.out.find("--- t=" + std::to_string(t) + "s ---\n"), std::string::npos)
		    << t;
	EXPECT_EQ(r.out.find("--- t=32s ---"), std::string::npos);

	// The kernel log at the end: loaded, every host added, the phone deleted
	// and added again, the unresolved destination, unloaded.
	size_t log = r.out.find("--- kernel log ---\n");
	ASSERT_NE(log, std::string::npos);
	std::string k = r.out.substr(log);
	EXPECT_NE(k.find("quorvane.ko installed \n"), std::string::npos) << k;
	EXPECT_NE(k.find("quorvane.ko uninstalled\n"), std::string::npos) << k;
	EXPECT_NE(k.find("quorvane_del_entry: deleting 02:00:00:00:00:50.\n"), std::string::npos)
	    << k;
	std::string added = "quorvane_add_entry: adding 02:00:00:00:00:50.\n";
	size_t first = k.find(added);
	ASSERT_NE(first, std::string::npos) << k;
	EXPECT_NE(k.find(added, first + 1), std::string::npos) << "the deleted host came back";
	EXPECT_NE(k.find("arp not find ...\n"), std::string::npos) << k;
	EXPECT_LT(k.find("installed"), k.find("deleting"));
	EXPECT_LT(k.find("deleting"), k.find("uninstalled"));

	// The delete went through the proc file, and the listings show it.
	EXPECT_NE(
	    r.out.find("--- t=12s: write 02:00:00:00:00:50 to /proc/quorvane ---\nwrite: 18\n"),
	    std::string::npos);
	auto at12 = listing_at(r.out, "--- t=12s ---");
	auto at14 = listing_at(r.out, "--- t=14s ---");
	ASSERT_NE(host(at12, "02:00:00:00:00:50"), nullptr);
	ASSERT_NE(host(at14, "02:00:00:00:00:50"), nullptr);
	EXPECT_LT(host(at14, "02:00:00:00:00:50")->online_timer,
		  host(at12, "02:00:00:00:00:50")->online_timer);

	// Habits: the downloader receives most, the uploader sends most, the
	// idle host ages, the wireless host sits behind ra0.
	auto end = listing_at(r.out, "--- t=30s ---");
	ASSERT_EQ(end.size(), 5u);
	const auto *down = host(end, "02:00:00:00:00:10");
	const auto *up = host(end, "02:00:00:00:00:20");
	const auto *idle = host(end, "02:00:00:00:00:30");
	const auto *wireless = host(end, "02:00:00:00:00:40");
	ASSERT_TRUE(down && up && idle && wireless);
	for (const auto &row : end) {
		if (&row != down) {
			EXPECT_GT(down->max_rx_rate, row.max_rx_rate) << row.mac;
		}
		if (&row != up) {
			EXPECT_GT(up->tx_rate, row.tx_rate) << row.mac;
		}
	}
	EXPECT_GT(down->rx_rate, 0u);
	EXPECT_EQ(idle->tx_rate, 0u);
	EXPECT_GE(idle->ageing_timer, 14u);
	EXPECT_EQ(wireless->ifname, "ra0");
	EXPECT_EQ(down->ifname, "br-lan");

	EXPECT_EQ(demo({}).out, r.out) << "the demo is deterministic";
}

TEST(Demo, SecondsAndPlot)
{
	sim::DemoOptions o;
	o.seconds = 5;
	o.plot = ::testing::TempDir() + "quorvane_demo.svg";
	SimRun r = demo(o);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("--- t=4s ---"), std::string::npos);
	EXPECT_NE(r.out.find("--- t=5s ---"), std::string::npos);
	EXPECT_EQ(r.out.find("--- t=6s ---"), std::string::npos);
	EXPECT_NE(r.out.find("--- t=2s: write 02:00:00:00:00:50"), std::string::npos);
	std::ifstream in(o.plot);
	std::stringstream svg;
	svg << in.rdbuf();
	// A panel per host, named where the demo gave it a name, and the delete
	// marked in the phone's panel.
	std::string s = svg.str();
	size_t panels = 0;
	for (size_t at = s.find("<g class=\"panel\">"); at != std::string::npos;
	     at = s.find("<g class=\"panel\">", at + 1))
		panels++;
	EXPECT_EQ(panels, 5u);
	for (const char *title :
	     {">desktop<", ">camera<", ">02:00:00:00:00:30<", ">tablet<", ">phone<"})
		EXPECT_NE(s.find(title), std::string::npos) << title;
	size_t phone = s.find(">phone<");
	ASSERT_NE(phone, std::string::npos);
	EXPECT_NE(s.find(">deleted through /proc/quorvane</text>", phone), std::string::npos);
	EXPECT_EQ(s.find("nothing to draw"), std::string::npos);
	std::remove(o.plot.c_str());

	// Shorter than one sampler period: the chart, and standard error, say
	// that there is nothing to draw.
	o.seconds = 1;
	r = demo(o);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "quorvane-sim: demo: " + o.plot +
				 ": nothing to draw: the run lasted 1s, less than one sampler "
				 "period (2 s)\n");
	std::ifstream short_in(o.plot);
	std::stringstream short_svg;
	short_svg << short_in.rdbuf();
	EXPECT_NE(short_svg.str().find(">nothing to draw: the run lasted 1s"), std::string::npos);
	EXPECT_EQ(short_svg.str().find("<g class=\"panel\">"), std::string::npos);
	std::remove(o.plot.c_str());
}

TEST(Demo, RealtimePacesTheSameStory)
{
	sim::DemoOptions o;
	o.seconds = 1;
	std::string fast = demo(o).out;
	o.realtime = true;
	auto start = std::chrono::steady_clock::now();
	SimRun r = demo(o);
	auto took = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(r.out, fast);
	EXPECT_GE(took, std::chrono::milliseconds(1000));
}

TEST(Demo, CommandLine)
{
	sim::DemoOptions o =
	    sim::parse_demo_args({"--seconds", "12", "--realtime", "--plot", "a.svg"});
	EXPECT_EQ(o.seconds, 12u);
	EXPECT_TRUE(o.realtime);
	EXPECT_EQ(o.plot, "a.svg");
	EXPECT_EQ(sim::parse_demo_args({}).seconds, 30u);
	for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
		     {"--seconds"}, {"--seconds", "0"}, {"--seconds", "x"}, {"--plot"}, {"extra"}})
		EXPECT_THROW(sim::parse_demo_args(bad), sim::ScriptError);
}

} // namespace
