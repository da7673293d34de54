// demo --export: the gateway's files in the formats of the kernel and of
// dnsmasq, each replaced whole, written through the run and left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "demo.h"
#include "gateway_files.h"
#include "hosted/hosted.h"
#include "listing.h"
#include "neighbours6.h"
#include "script.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// A path of the test's own under the temporary folder: test programs of two
// builds may run at once.
fs::path temp_path(const std::string &name)
{
	return fs::path(::testing::TempDir()) / (name + "_" + std::to_string(getpid()));
}

// A fresh, empty folder under the temporary folder.
fs::path fresh_dir(const std::string &name)
{
	fs::path d = temp_path(name);
	fs::remove_all(d);
	fs::create_directories(d);
	return d;
}

std::vector<std::string> words(const std::string &line)
{
	std::istringstream in(line);
	std::vector<std::string> w;
	for (std::string s; in >> s;)
		w.push_back(s);
	return w;
}

std::vector<std::string> lines(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> out;
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

TEST(Export, FormatsOfTheKernelAndOfDnsmasq)
{
	EXPECT_EQ(sim::arp_table({{"192.168.1.10", "02:00:00:00:00:10", 0x2, "br-lan"},
				  {"10.0.0.255", "00:00:00:00:00:00", 0x0, "eth0"}}),
		  "IP address       HW type     Flags       HW address            Mask     Device\n"
		  "192.168.1.10     0x1         0x2         02:00:00:00:00:10     *        br-lan\n"
		  "10.0.0.255       0x1         0x0         00:00:00:00:00:00     *        eth0\n");
	EXPECT_EQ(sim::arp_table({}), "IP address       HW type     Flags       HW address      "
				      "      Mask     Device\n");
	EXPECT_EQ(sim::lease_file({{1798000000, "02:00:00:00:00:10", "192.168.1.10", "desktop",
				    "01:02:00:00:00:00:10"},
				   {7, "02:00:00:00:00:30", "192.168.1.30", "*", "*"}}),
		  "1798000000 02:00:00:00:00:10 192.168.1.10 desktop 01:02:00:00:00:00:10\n"
		  "7 02:00:00:00:00:30 192.168.1.30 * *\n");
}

TEST(Export, ReplacesAFileWholeAndLeavesNothingElse)
{
	fs::path d = fresh_dir("quorvane_export_replace");
	sim::ExportDir dir(d.string());
	dir.write("quorvane", "old\n");
	// A reader that has the old file open keeps reading the old text.
	std::ifstream reader(d / "quorvane");
	dir.write("quorvane", "new text\n");
	std::string held((std::istreambuf_iterator<char>(reader)), {});
	EXPECT_EQ(held, "old\n");
	EXPECT_EQ(read_file(d / "quorvane"), "new text\n");

	struct stat st;
	ASSERT_EQ(stat((d / "quorvane").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u) << "every user may read it";
	std::set<std::string> names;
	for (const auto &e : fs::directory_iterator(d))
		names.insert(e.path().filename().string());
	EXPECT_EQ(names, std::set<std::string>{"quorvane"}) << "no temporary file is left";
	fs::remove_all(d);
}

TEST(Export, RefusesAFolderItCannotWriteTo)
{
	fs::path missing = temp_path("quorvane_export_missing");
	fs::remove_all(missing);
	fs::path file = temp_path("quorvane_export_file");
	std::ofstream(file) << "x";
	struct Case {
		std::string path, message;
	} cases[] = {
		{missing.string(),
		 "--export '" + missing.string() + "': No such file or directory"},
		{file.string(), "--export '" + file.string() + "': Not a directory"},
		{"", "--export needs a folder"},
		{"/proc/self", "--export: cannot create a file in '/proc/self': "},
	};
	for (const auto &c : cases) {
		try {
			sim::ExportDir d(c.path);
			ADD_FAILURE() << c.path << " accepted";
		} catch (const sim::ScriptError &e) {
			EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
		}
	}
	fs::remove(file);

	// A folder without write permission, as a user who is not root (root
	// writes anywhere, so the check runs in a child that gives it up).
	fs::path ro = fresh_dir("quorvane_export_readonly");
	fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec |
				    fs::perms::group_read | fs::perms::group_exec |
				    fs::perms::others_read | fs::perms::others_exec);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
			_exit(10);
		try {
			sim::ExportDir d(ro.string());
			_exit(11);
		} catch (const sim::ScriptError &e) {
			std::string want = "--export: cannot create a file in '" + ro.string() +
					   "': Permission denied";
			_exit(std::string(e.what()) == want ? 0 : 12);
		}
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop root, 11: accepted, 12: message";
	fs::permissions(ro, fs::perms::owner_all);
	fs::remove_all(ro);

	// The demo refuses before it prints anything.
	sim::DemoOptions o;
	o.export_dir = missing.string();
	std::ostringstream out, err;
	EXPECT_EQ(sim::run_demo(o, out, err), 2);
	hosted::reset();
	EXPECT_EQ(out.str(), "");
	EXPECT_EQ(err.str(), "quorvane-sim: demo: --export '" + missing.string() +
				     "': No such file or directory\n");
}

// The text printed under the last listing heading of a demo's output.
std::string last_listing(const std::string &out)
{
	size_t unload = out.rfind("--- t=", out.find(": unload ---\n"));
	size_t heading = out.rfind("--- t=", unload - 1);
	size_t start = out.find('\n', heading) + 1;
	return out.substr(start, unload - start);
}

// Egress packets the ARP table could not resolve, by the kernel log the
// demo prints at its end (below the burst of the limiter, every one shows).
size_t arp_misses(const std::string &out)
{
	size_t n = 0;
	for (size_t p = out.find("arp not find ...\n"); p != std::string::npos;
	     p = out.find("arp not find ...\n", p + 1))
		n++;
	return n;
}

TEST(Export, DemoLeavesItsLastListingAndNamesForItsHosts)
{
	fs::path d = fresh_dir("quorvane_export_demo");
	sim::DemoOptions o;
	o.seconds = 7;
	o.export_dir = d.string();
	std::ostringstream out, err;
	auto before = uint64_t(std::time(nullptr));
	ASSERT_EQ(sim::run_demo(o, out, err), 0) << err.str();
	hosted::reset();
	EXPECT_EQ(err.str(), "");

	// The listing: exactly what /proc/quorvane gave last, before the unload.
	std::string listing = read_file(d / "quorvane");
	EXPECT_EQ(listing, last_listing(out.str()));
	EXPECT_NE(out.str().find("--- t=7s ---\n" + listing + "--- t=7s: unload ---\n"),
		  std::string::npos);
	auto rows = sim::parse_listing(listing);
	ASSERT_EQ(rows.size(), 5u);

	// The neighbour table holds every listed host, complete, on br-lan, and
	// the unresolved destination as an incomplete entry.
	auto arp = lines(read_file(d / "arp"));
	ASSERT_FALSE(arp.empty());
	EXPECT_EQ(arp[0], "IP address       HW type     Flags       HW address            Mask  "
			  "   Device");
	std::map<std::string, std::vector<std::string>> by_mac;
	for (size_t i = 1; i < arp.size(); i++) {
		auto w = words(arp[i]);
		ASSERT_EQ(w.size(), 6u) << arp[i];
		by_mac[w[3]] = w;
	}
	std::set<std::string> ips;
	for (const auto &r : rows) {
		std::string mac = r.mac;
		for (char &ch : mac)
			ch = char(std::tolower(static_cast<unsigned char>(ch)));
		auto e = by_mac.find(mac);
		ASSERT_NE(e, by_mac.end()) << r.mac;
		EXPECT_EQ(e->second[2], "0x2");
		EXPECT_EQ(e->second[5], "br-lan");
		ips.insert(e->second[0]);
	}
	EXPECT_EQ(ips.size(), 5u) << "one address per host";
	ASSERT_TRUE(by_mac.count("00:00:00:00:00:00"));
	EXPECT_EQ(by_mac["00:00:00:00:00:00"][2], "0x0");

	// The leases: one per host at its ARP address, names for all but one.
	auto leases = lines(read_file(d / "dhcp.leases"));
	ASSERT_EQ(leases.size(), 5u);
	std::set<std::string> names;
	for (const auto &l : leases) {
		auto w = words(l);
		ASSERT_EQ(w.size(), 5u) << l;
		uint64_t expiry = std::stoull(w[0]);
		EXPECT_GT(expiry, before) << "a lease still valid while the demo runs";
		ASSERT_TRUE(by_mac.count(w[1])) << l;
		EXPECT_EQ(by_mac[w[1]][0], w[2]) << l;
		names.insert(w[3]);
		EXPECT_EQ(w[4], "01:" + w[1]);
	}
	EXPECT_EQ(names, (std::set<std::string>{"desktop", "camera", "*", "tablet", "phone"}));

	// The IPv6 neighbours, read back by the tools' own parser: the desktop
	// and the tablet with a global and a link-local address each, the
	// FAILED entry left out.
	qv::Ipv6Table neigh6;
	qv::parse_ip_neigh(read_file(d / "neigh6"), "br-lan", neigh6);
	neigh6.finish();
	EXPECT_EQ(neigh6.hosts(), 2u);
	const auto *desktop = neigh6.find_listed("02:00:00:00:00:10");
	ASSERT_NE(desktop, nullptr);
	EXPECT_EQ(*desktop, (std::vector<std::string>{"2001:db8:1::10", "fe80::10"}));
	EXPECT_NE(neigh6.find_listed("02:00:00:00:00:40"), nullptr);
	EXPECT_NE(read_file(d / "neigh6").find("FAILED"), std::string::npos);

	std::set<std::string> files;
	for (const auto &e : fs::directory_iterator(d))
		files.insert(e.path().filename().string());
	EXPECT_EQ(files, (std::set<std::string>{"quorvane", "quorvane_stats", "arp", "dhcp.leases", "neigh6"}));

	// The module's figures from the same moment as the listing.
	EXPECT_EQ(read_file(d / "quorvane_stats"), "hosts 5\nmax_hosts 8192\nrefused 0\nno_memory 0\n"
						   "arp_miss " + std::to_string(arp_misses(out.str())) +
						   "\nlog_suppressed 0\n");
	fs::remove_all(d);
}

// In real time the files follow the sampler, and a signal ends a long run
// cleanly: the module unloaded, the log printed, the files whole.
TEST(Export, RealtimeFilesFollowTheSamplerAndASignalEndsTheRun)
{
	fs::path d = fresh_dir("quorvane_export_realtime");
	sim::DemoOptions o;
	o.seconds = 3600;
	o.realtime = true;
	o.export_dir = d.string();
	std::ostringstream out, err;
	std::atomic<int> status{-1};
	std::thread run([&] { status = sim::run_demo(o, out, err); });

	auto listing_online = [&]() -> int64_t {
		try {
			auto rows = sim::parse_listing(read_file(d / "quorvane"));
			return rows.empty() ? 0 : int64_t(rows[0].online_timer);
		} catch (const sim::ScriptError &) {
			return -1; // not there yet
		}
	};
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (listing_online() < 0 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(listing_online(), 0) << "the empty listing, right after the load";
	while (listing_online() < 4 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(listing_online(), 4) << "rewritten after each sampler run";

	kill(getpid(), SIGTERM);
	run.join();
	hosted::reset();
	EXPECT_EQ(status, 0) << err.str();
	EXPECT_LT(std::chrono::steady_clock::now(), deadline);
	std::string o_text = out.str();
	EXPECT_NE(o_text.find(": unload ---\n"), std::string::npos);
	EXPECT_NE(o_text.find("quorvane.ko uninstalled\n"), std::string::npos);
	EXPECT_EQ(read_file(d / "quorvane"), last_listing(o_text));
	std::set<std::string> files;
	for (const auto &e : fs::directory_iterator(d))
		files.insert(e.path().filename().string());
	EXPECT_EQ(files, (std::set<std::string>{"quorvane", "quorvane_stats", "arp", "dhcp.leases", "neigh6"}));
	fs::remove_all(d);

	// The signal is spent: the next run goes its full length.
	sim::DemoOptions plain;
	plain.seconds = 4;
	std::ostringstream plain_out, plain_err;
	EXPECT_EQ(sim::run_demo(plain, plain_out, plain_err), 0);
	hosted::reset();
	EXPECT_NE(plain_out.str().find("--- t=4s: unload ---\n"), std::string::npos)
	    << plain_out.str();
}

TEST(Export, CommandLine)
{
	EXPECT_EQ(sim::parse_demo_args({"--export", "out"}).export_dir, "out");
	EXPECT_EQ(sim::parse_demo_args({}).export_dir, "");
	EXPECT_THROW(sim::parse_demo_args({"--export"}), sim::ScriptError);
}

} // namespace
