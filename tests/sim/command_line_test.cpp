// quorvane-sim's command line as a user types it: what "-" reads, and the
// refusals that must name what is wrong.
#include <gtest/gtest.h>

#include <sstream>

#include "capture_builder.h"
#include "command_line.h"
#include "hosted/hosted.h"

namespace {

// Runs the command line inside the test process, with string streams in place of the standard
// ones, and checks the exit status and both outputs. One test pipes in a capture made by the
// builder, the other walks a table of bad arguments and then asks for help.
struct SimRun {
	int status;
	std::string out, err;
};

SimRun sim_run(const std::vector<std::string> &args, const std::string &input = "")
{
	std::istringstream in(input);
	std::ostringstream out, err;
	int status = sim::run_command_line(args, in, out, err);
	// Reset after each run, because one test calls this repeatedly in the same process.
	hosted::reset();
	return {status, out.str(), err.str()};
}

TEST(CommandLine, ReplayReadsACaptureFromStandardInput)
{
	// Destination MAC comes first, so the listed host is the source, ending in 02.
	qvtest::Bytes f = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00, 0x45, 0, 0, 40,
			   0, 0, 0, 0, 64, 6, 0, 0, 192, 168, 1, 2, 192, 168, 1, 1};
	// The 34 header bytes grow to 54, matching the IP total length of 40 after the 14-byte
	// Ethernet header.
	f.resize(14 + 40, 0);
	// Replay time counts from the first frame: stamps 1 and 3 become 0 s and 2 s.
	std::string capture = qvtest::PcapBuilder().frame(1, 0, f).frame(3, 0, f).str();
	SimRun r = sim_run({"replay", "-"}, capture);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("--- t=2s: end of capture ---\n"), std::string::npos) << r.out;
	// Learned at 0 s, its second packet just after the sampler's run at 2 s.
	EXPECT_NE(r.out.find("02:00:00:00:00:02  br-lan  0  1  2  1  0  40  0  0  0  0  \n"),
		  std::string::npos)
	    << r.out;
}

TEST(CommandLine, RefusalsSayWhatIsWrong)
{
	struct Case {
		std::vector<std::string> args;
		const char *err_start;
	} cases[] = {
		{{}, "usage: quorvane-sim run SCRIPT"},
		{{"frobnicate"}, "quorvane-sim: unknown command 'frobnicate'\n"},
		{{"run"}, "quorvane-sim: run takes one SCRIPT\n"},
		{{"run", "a", "b"}, "quorvane-sim: run takes one SCRIPT\n"},
		{{"run", "/"}, "quorvane-sim: /: is a directory, not a script\n"},
		{{"run", "/no-such-script.qvs"},
		 "quorvane-sim: /no-such-script.qvs: No such file or directory\n"},
		{{"demo", "--export"}, "quorvane-sim: demo: --export needs a value\n"},
		{{"replay", "/"}, "quorvane-sim: /: is a directory, not a capture\n"},
	};
	for (const auto &c : cases) {
		SimRun r = sim_run(c.args);
		EXPECT_EQ(r.status, 2) << c.err_start;
		EXPECT_EQ(r.out, "") << c.err_start;
		// Searching backwards from position 0 can match only at the start, so longer messages pass
		// on their prefix.
		EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
	}
	// Requested help goes to standard output with status 0, unlike the refusals.
	SimRun help = sim_run({"--help"});
	EXPECT_EQ(help.status, 0);
	EXPECT_NE(help.out.find("--export DIR"), std::string::npos);
}

} // namespace
