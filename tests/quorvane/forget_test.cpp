// quorvane forget against a stand-in for the proc file: what it writes, and
// what it says when it cannot. The real module's answers are checked in the
// real-kernel scenarios.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "run_command.h"

namespace {

namespace fs = std::filesystem;

struct FakeProc : ::testing::Test {
	fs::path dir = fs::temp_directory_path() / ("quorvane-forget-" + std::to_string(getpid()));
	fs::path file = dir / "quorvane";
	void SetUp() override
	{
		fs::create_directories(dir);
		std::ofstream(file).close();
		chmod(dir.c_str(), 0755);
		chmod(file.c_str(), 0644);
	}
	void TearDown() override { fs::remove_all(dir); }
	std::string written()
	{
		std::ifstream in(file);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}
};

TEST_F(FakeProc, WritesEachMacAsOneCommand)
{
	auto r = qvtest::run_quorvane({"forget", "--proc", file.string(), "aa:bb:cc:dd:ee:ff",
				       "0A-0b-0C-0d-0E-0f", "a:b:c:d:e:f"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(written(), "AA:BB:CC:DD:EE:FF\n0A:0B:0C:0D:0E:0F\n0A:0B:0C:0D:0E:0F\n");
}

TEST_F(FakeProc, AnyBadMacFailsTheRunButNotTheOthers)
{
	auto r = qvtest::run_quorvane(
		{"forget", "--proc", file.string(), "aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff:00"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "quorvane: aa:bb:cc:dd:ee:ff:00 is not a MAC address\n");
	EXPECT_EQ(written(), "AA:BB:CC:DD:EE:FF\n");
}

TEST_F(FakeProc, OnlyRootCanForget)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run the command as nobody";
	qvtest::RunOptions o;
	o.uid = 65534;
	auto r = qvtest::run_quorvane({"forget", "--proc", file.string(), "aa:bb:cc:dd:ee:ff",
				       "11:22:33:44:55:66"},
				      o);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "quorvane: only root can forget hosts\n");
	EXPECT_EQ(written(), "");
}

TEST_F(FakeProc, ModuleNotLoaded)
{
	auto r = qvtest::run_quorvane({"forget", "aa:bb:cc:dd:ee:ff", "--proc", (dir / "none").string()});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("the quorvane module is not loaded"), std::string::npos) << r.err;
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace
