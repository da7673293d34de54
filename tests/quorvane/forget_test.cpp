// quorvane forget against a stand-in for the proc file: what it writes, and
// what it says when it cannot. The stand-in is accepted only by the test
// build of the command (quorvane-fake-proc); the installed one must refuse
// it and every other file that is not the module's, and leave it as it was.
// The real module's answers are checked in the real-kernel scenarios.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "module_file.h"
#include "run_command.h"

namespace {

namespace fs = std::filesystem;

qvtest::RunOptions fake_proc()
{
	qvtest::RunOptions o;
	o.program = QUORVANE_FAKE_PROC_BIN;
	return o;
}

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
				       "0A-0b-0C-0d-0E-0f", "a:b:c:d:e:f"},
				      fake_proc());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(written(), "AA:BB:CC:DD:EE:FF\n0A:0B:0C:0D:0E:0F\n0A:0B:0C:0D:0E:0F\n");
}

TEST_F(FakeProc, AnyBadMacFailsTheRunButNotTheOthers)
{
	auto r = qvtest::run_quorvane(
		{"forget", "--proc", file.string(), "aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff:00"},
		fake_proc());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "quorvane: aa:bb:cc:dd:ee:ff:00 is not a MAC address\n");
	EXPECT_EQ(written(), "AA:BB:CC:DD:EE:FF\n");
}

TEST_F(FakeProc, OnlyRootCanForget)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run the command as nobody";
	qvtest::RunOptions o = fake_proc();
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

TEST_F(FakeProc, AnythingButTheModulesFileIsRefusedAndLeftAsItWas)
{
	std::ofstream(file) << "a saved listing\n";
	fs::create_directories(dir / "sub" / "quorvane");
	fs::create_symlink("/proc/version", dir / "link");
	std::ofstream(dir / "other") << "a saved listing\n";
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
	// A reader, so that a write open of the FIFO would not wait: whatever
	// is written shows.
	int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	struct Case {
		std::string path;
		const char *why;
		bool fake_too; // the test build refuses it as well
	} cases[] = {
		{file.string(), "not in the root of the proc file system", false},
		{(dir / "other").string(), "not named quorvane", true},
		{(dir / "sub" / "quorvane").string(), "not a regular file", true},
		{(dir / "fifo").string(), "not a regular file", true},
		{"/dev/null", "not a regular file", true},
		{(dir / "link").string(), "not named quorvane", true},
		// On the proc file system, but the running command's own name.
		{"/proc/self/comm", "not named quorvane", true},
	};
	for (const auto &c : cases) {
		for (bool fake : {false, true}) {
			if (fake && !c.fake_too)
				continue;
			auto r = qvtest::run_quorvane({"forget", "--proc", c.path, "aa:bb:cc:dd:ee:ff",
						       "11:22:33:44:55:66"},
						      fake ? fake_proc() : qvtest::RunOptions{});
			EXPECT_EQ(r.status, 1) << c.path;
			EXPECT_EQ(r.err, "quorvane: " + c.path + " is not the quorvane module's file (" +
						 c.why + "): nothing written\n")
				<< (fake ? "test build: " : "") << c.path;
		}
	}
	EXPECT_EQ(written(), "a saved listing\n");
	std::ifstream other(dir / "other");
	std::string line;
	std::getline(other, line);
	EXPECT_EQ(line, "a saved listing");
	char buf[64];
	EXPECT_LT(read(reader, buf, sizeof buf), 1) << "written into the FIFO";
	close(reader);
}

TEST(ModuleFile, TheProcRootIsTheRealOnesOnly)
{
	// The check the installed command makes, against this machine's own
	// proc file system.
	struct stat version, sys, tmp;
	ASSERT_EQ(stat("/proc/version", &version), 0);
	ASSERT_EQ(stat("/proc/sys/kernel", &sys), 0);
	ASSERT_EQ(stat(fs::temp_directory_path().c_str(), &tmp), 0);
	EXPECT_TRUE(qv::is_proc_root("/proc", version.st_dev));
	EXPECT_TRUE(qv::is_proc_root("/proc/", version.st_dev));
	EXPECT_FALSE(qv::is_proc_root("/proc/sys", sys.st_dev));
	EXPECT_FALSE(qv::is_proc_root("/proc", tmp.st_dev));
	EXPECT_FALSE(qv::is_proc_root(fs::temp_directory_path().string(), tmp.st_dev));
	// A file at the proc root passes everything but the name.
	int fd = open("/proc/version", O_PATH | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(qv::module_file_problem(fd), "not named quorvane");
	close(fd);
}

} // namespace
