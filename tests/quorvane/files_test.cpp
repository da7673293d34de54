// Inputs an operator may point the tools at by mistake: FIFOs, devices,
// directories, files that never end or are far too large. Each is refused
// at once with a clear line, never waited for or read without end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "listing.h"
#include "run_command.h"

namespace {

namespace fs = std::filesystem;

struct Inputs : ::testing::Test {
	fs::path dir = fs::temp_directory_path() / ("quorvane-files-" + std::to_string(getpid()));
	int writer = -1;
	void SetUp() override
	{
		fs::create_directories(dir);
		ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
		// A FIFO with a writer that never writes: a read would wait for ever.
		ASSERT_EQ(mkfifo((dir / "held").c_str(), 0644), 0);
		writer = open((dir / "held").c_str(), O_RDWR);
		ASSERT_GE(writer, 0);
		// Far past the cap, but sparse: nothing is really written.
		std::ofstream(dir / "huge").close();
		fs::resize_file(dir / "huge", qv::listing_max_bytes + 1);
		std::ofstream(dir / "listing") << qv::listing_header
					       << "02:00:00:00:00:01  br-lan  0  1  6  2  999  300  "
						  "199  0  300  150  \n";
		std::ofstream(dir / "aliases") << "02:00:00:00:00:01 laptop\n";
	}
	void TearDown() override
	{
		close(writer);
		fs::remove_all(dir);
	}
	std::string at(const char *name) { return (dir / name).string(); }
};

TEST_F(Inputs, OnlyRegularFilesAreRead)
{
	struct Case {
		std::string path;
		const char *refused; // nullptr: read
	} cases[] = {
		{at("fifo"), "not a regular file (a FIFO)"},
		{at("held"), "not a regular file (a FIFO)"},
		{dir.string(), "not a regular file (a directory)"},
		{"/dev/zero", "not a regular file (a character device)"},
		{"/dev/null", nullptr},
		{at("listing"), nullptr},
		{"/proc/self/status", nullptr}, // a proc file: size 0 in stat
	};
	for (const auto &c : cases) {
		qv::FileError e;
		auto text = qv::read_file(c.path, 1 << 20, e);
		if (c.refused) {
			EXPECT_FALSE(text) << c.path;
			EXPECT_EQ(e.text(), c.refused) << c.path;
		} else {
			ASSERT_TRUE(text) << c.path << ": " << e.text();
			EXPECT_EQ(text->empty(), c.path == "/dev/null") << c.path;
		}
	}
	qv::FileError e;
	EXPECT_FALSE(qv::read_file(at("absent"), 1 << 20, e));
	EXPECT_EQ(e.err, ENOENT);
}

TEST_F(Inputs, WhatIsReadIsCapped)
{
	// The cap is checked against the size a regular file has, and as a
	// proc file (whose size stat does not tell) is read.
	qv::FileError ok;
	std::string listing = qv::read_file(at("listing"), 1 << 20, ok).value_or("");
	struct Case {
		std::string path;
		size_t cap;
		bool read;
	} cases[] = {
		{at("listing"), listing.size(), true},
		{at("listing"), listing.size() - 1, false},
		{at("huge"), qv::listing_max_bytes, false},
		{"/proc/self/status", 64, false},
		{"/proc/self/status", 1 << 20, true},
	};
	for (const auto &c : cases) {
		qv::FileError e;
		auto text = qv::read_file(c.path, c.cap, e);
		EXPECT_EQ(bool(text), c.read) << c.path << " within " << c.cap;
		if (!c.read) {
			EXPECT_EQ(e.text().rfind("larger than ", 0), 0u) << e.text();
		}
	}
	qv::FileError e;
	qv::read_file(at("huge"), qv::listing_max_bytes, e);
	EXPECT_EQ(e.text(), "larger than 16 MiB: not read");
}

TEST_F(Inputs, CommandsRefuseAListingThatIsNotAFile)
{
	// list, metrics (what serve reads each period) and top's first read
	// share the reading; each must answer at once.
	for (const char *name : {"fifo", "held", "huge"}) {
		for (const char *command : {"list", "metrics"}) {
			auto r = qvtest::run_quorvane(
				{command, "--proc", at(name), "--arp", "/dev/null", "--aliases", at("aliases")});
			EXPECT_EQ(r.status, 1) << command << " " << name << ": " << r.err;
			EXPECT_NE(r.err.find("cannot read " + at(name) + ": "), std::string::npos)
				<< command << " " << name << ": " << r.err;
		}
	}
}

TEST_F(Inputs, ANameFileThatIsNotAFileIsLeftOutWithAWarning)
{
	for (const char *name : {"fifo", "held"}) {
		auto r = qvtest::run_quorvane({"list", "--proc", at("listing"), "--arp", "/dev/null",
					       "--leases", at(name), "--aliases", at("aliases")});
		EXPECT_EQ(r.status, 0) << name << ": " << r.err;
		EXPECT_EQ(r.err, "quorvane: warning: cannot read " + at(name) +
					 ": not a regular file (a FIFO) (left out of the names)\n");
		EXPECT_NE(r.out.find("laptop"), std::string::npos) << r.out;
	}
}

// A byte-order mark before the first line of any file read, as an editor
// may save one: the line after it is read as if it were not there.
TEST_F(Inputs, AByteOrderMarkBeginsNoLine)
{
	const std::string bom = "\xef\xbb\xbf";
	const std::string listing = std::string(qv::listing_header) +
				    "02:00:00:00:00:01  br-lan  0  1  6  2  999  300  199  0  300  150  \n"
				    "02:00:00:00:00:02  br-lan  0  1  6  2  999  300  199  0  300  150  \n"
				    "02:00:00:00:00:03  br-lan  0  1  6  2  999  300  199  0  300  150  \n"
				    "02:00:00:00:00:04  br-lan  0  1  6  2  999  300  199  0  300  150  \n";
	std::ofstream(dir / "bom.listing") << bom << listing;
	std::ofstream(dir / "bom.aliases") << bom << "02:00:00:00:00:01 aliased\n";
	std::ofstream(dir / "bom.ethers") << bom << "02:00:00:00:00:02 ethered\n";
	std::ofstream(dir / "bom.leases") << bom << "1766600000 02:00:00:00:00:03 192.168.1.3 leased *\n";
	std::ofstream(dir / "bom.arp")
		<< bom << "IP address       HW type     Flags       HW address            Mask     Device\n"
		<< "192.168.1.4      0x1         0x2         02:00:00:00:00:04     *        br-lan\n";
	std::ofstream(dir / "bom.stats") << bom << "hosts 4\nmax_hosts 8\nrefused 3\nno_memory 0\n"
				       << "arp_miss 0\nlog_suppressed 0\n";
	auto r = qvtest::run_quorvane({"list", "--json", "--proc", at("bom.listing"), "--arp", at("bom.arp"),
				       "--leases", at("bom.leases"), "--ethers", at("bom.ethers"),
				       "--aliases", at("bom.aliases")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	for (const char *want : {"\"name\": \"aliased\"", "\"name\": \"ethered\"", "\"name\": \"leased\"",
				 "\"ipv4\": \"192.168.1.4\""})
		EXPECT_NE(r.out.find(want), std::string::npos) << want << " in " << r.out;
	qv::FileError err;
	auto stats = qv::read_file(at("bom.stats"), 4096, err);
	ASSERT_TRUE(stats);
	EXPECT_EQ(stats->rfind("hosts 4\n", 0), 0u);
	// A mark anywhere else is the file's own text.
	std::ofstream(dir / "inner") << "a" << bom;
	EXPECT_EQ(qv::read_file(at("inner"), 4096, err), "a" + bom);
}

} // namespace
