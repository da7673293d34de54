// serve --on-event's runner on a real event loop and real programs: the
// event on standard input and in the environment, one run at a time, and a
// command that hangs, fails, floods its output or is missing, each logged
// and none holding anything up; and the events a Service posts (a host
// first seen, the table full, a quota's 90 % and 100 %).
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <event2/event.h>

#include "events.h"
#include "listing.h"
#include "service.h"

namespace {

namespace fs = std::filesystem;

class Events : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = fs::temp_directory_path() / ("quorvane-events-" + std::to_string(getpid()) + "-" +
						   ::testing::UnitTest::GetInstance()->current_test_info()->name());
		fs::remove_all(dir);
		fs::create_directories(dir);
		base = event_base_new();
	}
	void TearDown() override
	{
		event_base_free(base);
		fs::remove_all(dir);
	}
	// An executable script in the test's folder.
	std::string script(const std::string &name, const std::string &body)
	{
		std::string path = (dir / name).string();
		std::ofstream(path) << "#!/bin/sh\n" << body;
		chmod(path.c_str(), 0755);
		return path;
	}
	// Runs the loop until done() or the time is up.
	template <typename F> bool run_until(F done, std::chrono::milliseconds most)
	{
		auto end = std::chrono::steady_clock::now() + most;
		while (!done() && std::chrono::steady_clock::now() < end) {
			timeval t{0, 20000};
			event_base_loopexit(base, &t);
			event_base_dispatch(base);
		}
		return done();
	}
	std::string slurp(const std::string &name)
	{
		std::ifstream in(dir / name);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	fs::path dir;
	event_base *base = nullptr;
	std::vector<std::string> log;
	std::function<void(const std::string &)> logger = [this](const std::string &l) {
		log.push_back(l);
	};
};

TEST_F(Events, TheEventOnStandardInputAndInTheEnvironment)
{
	std::string out = (dir / "out").string();
	std::string cmd = script("hook", "cat >>" + out + "\necho \"$1|$QUORVANE_EVENT|$QUORVANE_MAC|" +
						 "$QUORVANE_NAME|$QUORVANE_GROUP|$QUORVANE_PERCENT|$QUORVANE_JSON\" >>" +
						 out + "\n");
	serve::EventRunner r(base, cmd + " first-arg", logger);
	ASSERT_EQ(r.argv(), (std::vector<std::string>{cmd, "first-arg"}));
	r.post({{"event", "quota"}, {"mac", "02:00:00:00:00:01"}, {"name", "a \"phone\"; rm -rf /"},
		{"group", "anna"}, {"percent", 91.5}});
	ASSERT_TRUE(run_until([&] { return !r.busy(); }, std::chrono::seconds(5)));
	const std::string json = R"({"event":"quota","mac":"02:00:00:00:00:01","name":"a \"phone\"; rm -rf /","group":"anna","percent":91.5})";
	EXPECT_EQ(slurp("out"), json + "\nfirst-arg|quota|02:00:00:00:00:01|a \"phone\"; rm -rf /|anna|91.5|" +
					json + "\n");
	EXPECT_TRUE(log.empty()) << log[0];
}

TEST_F(Events, OneRunAtATimeInTheOrderPosted)
{
	std::string out = (dir / "out").string();
	// each run notes its start and its end, and takes a while between
	std::string cmd = script("slow", "read -r line\nn=$(echo \"$line\" | sed 's/.*\"n\":\\([0-9]*\\).*/\\1/')\n"
					 "echo \"start $n\" >>" + out + "\nsleep 0.2\necho \"end $n\" >>" +
					 out + "\n");
	serve::EventRunner r(base, cmd, logger);
	for (int i = 0; i < 4; i++)
		r.post({{"event", "host_new"}, {"n", i}});
	EXPECT_TRUE(r.busy());
	EXPECT_EQ(r.queued(), 3u);
	ASSERT_TRUE(run_until([&] { return !r.busy() && r.queued() == 0; }, std::chrono::seconds(10)));
	EXPECT_EQ(slurp("out"), "start 0\nend 0\nstart 1\nend 1\nstart 2\nend 2\nstart 3\nend 3\n");
	// a full queue drops the newest, said once
	for (size_t i = 0; i < serve::EventRunner::max_queued + 5; i++)
		r.post({{"event", "host_new"}, {"n", 9}});
	EXPECT_EQ(r.queued(), serve::EventRunner::max_queued);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0], "event host_new dropped: 64 events wait for the command already");
}

TEST_F(Events, HangingFailingFloodingAndMissingCommandsAreLoggedAndPassedBy)
{
	std::string done = (dir / "done").string();
	struct Case {
		std::string command, logged;
	} cases[] = {
		// hangs, with a child of its own: both killed at the limit
		{script("hang", "echo waiting\nsleep 60 &\necho $! >" + (dir / "child").string() + "\nsleep 60\n"),
		 "event e: " + (dir / "hang").string() + " killed after 300 ms: waiting"},
		{script("fail", "echo 'no route to the hook' >&2\nexit 3\n"),
		 "event e: " + (dir / "fail").string() + " exited 3: no route to the hook"},
		{script("flood", "head -c 5000000 /dev/zero | tr '\\0' x\n"),
		 "event e: " + (dir / "flood").string() + " wrote 5000000 bytes of output, thrown away"},
		{(dir / "missing").string(),
		 "event e: " + (dir / "missing").string() + " exited 127: cannot run " +
			 (dir / "missing").string() + ": No such file or directory"},
	};
	for (const Case &c : cases) {
		log.clear();
		serve::EventRunner r(base, c.command, logger);
		r.set_limit(std::chrono::milliseconds(300));
		auto start = std::chrono::steady_clock::now();
		r.post({{"event", "e"}});
		// the next event runs once the bad one is over
		std::string next = script("next", "touch " + done + "\n");
		ASSERT_TRUE(run_until([&] { return !r.busy(); }, std::chrono::seconds(5))) << c.command;
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.command;
		ASSERT_EQ(log.size(), 1u) << c.command;
		EXPECT_EQ(log[0], c.logged);
	}
	// nothing of the hanging one is left running: its child was killed too
	// (gone, or a zombie its new parent has not reaped yet)
	std::string child = slurp("child");
	child.erase(child.find_last_not_of("\n") + 1);
	auto running = [&] {
		std::ifstream stat("/proc/" + child + "/stat");
		std::string text((std::istreambuf_iterator<char>(stat)), {});
		size_t paren = text.rfind(')');
		return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
	};
	for (int i = 0; i < 100 && running(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_FALSE(running()) << "the hanging command's child " << child << " still runs";
}

TEST_F(Events, ServicePostsNewHostsTheFullTableAndQuotaThresholds)
{
	std::string out = (dir / "events").string();
	std::string cmd = script("hook", "cat >>" + out + "\n");
	serve::EventRunner r(base, cmd, logger);
	std::ofstream(dir / "empty");
	std::ofstream(dir / "quotas") << "default none\n02:00:00:00:00:01 1000\n";
	qv::Sources src;
	src.proc = (dir / "quorvane").string();
	src.stats = (dir / "stats").string();
	src.arp = src.ethers = src.aliases = (dir / "empty").string();
	src.leases = {(dir / "empty").string()};
	serve::History history(":memory:");
	serve::Service service(src, &history);
	auto take = [&](const std::vector<std::pair<std::string, uint64_t>> &hosts, bool full) {
		std::string s(qv::listing_header);
		for (const auto &[mac, rx] : hosts)
			s += mac + "  br-lan  0  1  60  0  " + std::to_string(rx) + "  0  0  0  0  0  \n";
		std::ofstream(dir / "quorvane") << s;
		std::ofstream(dir / "stats") << "hosts " << hosts.size() << "\nmax_hosts "
					     << (full ? hosts.size() : 100) << "\nrefused 0\nno_memory 0\n"
					     << "arp_miss 0\nlog_suppressed 0\n";
		service.tick();
		run_until([&] { return !r.busy() && r.queued() == 0; }, std::chrono::seconds(5));
	};
	std::string e;
	take({{"02:00:00:00:00:01", 100}}, false);
	ASSERT_TRUE(service.load_quotas((dir / "quotas").string(), e)) << e;
	service.set_events(&r);
	// (the history books a host's bytes from its second reading on)
	take({{"02:00:00:00:00:01", 100}}, false); // where it starts from: nothing
	take({{"02:00:00:00:00:01", 1050}, {"02:00:00:00:00:02", 1}}, true);
	take({{"02:00:00:00:00:01", 1060}, {"02:00:00:00:00:02", 1}}, true); // nothing new
	take({{"02:00:00:00:00:01", 1300}, {"02:00:00:00:00:02", 1}}, true);
	std::vector<nlohmann::json> got;
	std::istringstream lines(slurp("events"));
	for (std::string l; std::getline(lines, l);)
		got.push_back(nlohmann::json::parse(l));
	ASSERT_EQ(got.size(), 4u) << slurp("events");
	EXPECT_EQ(got[0]["event"], "host_new");
	EXPECT_EQ(got[0]["mac"], "02:00:00:00:00:02");
	EXPECT_EQ(got[0]["private"], true);
	EXPECT_EQ(got[1]["event"], "table_full");
	EXPECT_EQ(got[1]["max_hosts"], 2);
	EXPECT_EQ(got[2]["event"], "quota");
	EXPECT_EQ(got[2]["threshold"], 90);
	EXPECT_EQ(got[2]["used"], 950);
	EXPECT_EQ(got[2]["quota"], 1000);
	EXPECT_EQ(got[2]["percent"], 95.0);
	EXPECT_EQ(got[3]["threshold"], 100);
	EXPECT_EQ(got[3]["used"], 1200);
	EXPECT_EQ(got[3]["mac"], "02:00:00:00:00:01");
	EXPECT_TRUE(log.empty());
}

} // namespace
