// The HTTP side of serve in process: routes, refusals and the connection
// limit, over real sockets on loopback; and the exposition's escaping.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <event2/event.h>
#include <nlohmann/json.hpp>

#include "hosts.h"
#include "http_request.h"
#include "http_server.h"
#include "listing.h"
#include "metrics.h"
#include "service.h"

namespace {

const std::string listing =
	std::string(qv::listing_header) + "02:00:00:00:00:01  br-lan  0  1  6  2  999  300  199  0  300  150  \n";

// A listing of n hosts whose values all depend on k; some counters beyond
// 32 bits.
std::string many_hosts(int n, uint64_t k)
{
	std::string s(qv::listing_header);
	for (int i = 0; i < n; ++i) {
		char line[200];
		uint64_t rx = k * 1000003 * (uint64_t)(i + 1) << (i % 3 ? 0 : 20);
		uint32_t rate = (uint32_t)(k * 7919 * (uint64_t)i % 1000000);
		std::snprintf(line, sizeof line,
			      "02:00:00:00:%02X:%02X  br-lan  0  1  %d  %d  %" PRIu64 "  %" PRIu64
			      "  %u  %u  %u  %u  \n",
			      i >> 8, i & 255, 2 * i, i % 7, rx, rx / 3 + k, rate, rate / 2, rate + 5,
			      rate);
		s += line;
	}
	return s;
}

// The exposition of a listing without names.
std::string exposition(const std::string &listing_text)
{
	return serve::metrics_text(qv::join_names(qv::parse_listing(listing_text), {}), true);
}

std::string body(const std::string &response)
{
	size_t end = response.find("\r\n\r\n");
	return end == std::string::npos ? "" : response.substr(end + 4);
}

class ServerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = std::filesystem::temp_directory_path() / ("quorvane-server-" + std::to_string(getpid()));
		std::filesystem::create_directories(dir);
		std::ofstream(dir / "quorvane") << listing;
		std::ofstream(dir / "empty");
		qv::Sources src;
		src.proc = (dir / "quorvane").string();
		src.arp = src.ethers = src.aliases = (dir / "empty").string();
		src.leases = {(dir / "empty").string()};
		service = std::make_unique<serve::Service>(src, nullptr);
		service->tick();
		serve::HttpLimits limits;
		limits.connections = 4;
		limits.timeout_seconds = 30;
		start(limits);
	}
	void TearDown() override
	{
		halt();
		std::filesystem::remove_all(dir);
	}

	// The server with limits, its loop on a thread of its own; a timer
	// brings the loop round often enough to see stop.
	void start(const serve::HttpLimits &limits)
	{
		base = event_base_new();
		server = std::make_unique<serve::HttpServer>(
			base, "127.0.0.1", 0,
			[this](const serve::HttpRequest &r) {
				// a new reading, taken on the loop's thread
				if (r.path == "/tick") {
					service->tick();
					return serve::HttpResponse{};
				}
				return service->handle(r);
			},
			limits);
		port = server->port();
		ASSERT_NE(port, 0);
		wake = event_new(base, -1, EV_PERSIST, [](evutil_socket_t, short, void *) {}, nullptr);
		timeval t{0, 20000};
		event_add(wake, &t);
		stop = false;
		loop = std::thread([this] {
			while (!stop)
				event_base_loop(base, EVLOOP_ONCE);
		});
	}
	void halt()
	{
		stop = true;
		if (loop.joinable())
			loop.join();
		server.reset();
		if (wake)
			event_free(wake);
		wake = nullptr;
		event_base_free(base);
	}
	void restart(const serve::HttpLimits &limits)
	{
		halt();
		start(limits);
	}

	// receive_buffer: bytes, for a client that takes its response slowly
	int connect_(int receive_buffer = 0)
	{
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		if (receive_buffer)
			setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
			close(fd);
			return -1;
		}
		return fd;
	}
	// Sends request on a new connection; returns what came back before the
	// server closed it or timeout_ms passed.
	std::string exchange(const std::string &request, int timeout_ms = 2000, int fd = -1)
	{
		if (fd < 0)
			fd = connect_();
		EXPECT_GE(fd, 0);
		if (!request.empty() && write(fd, request.data(), request.size()) < 0) {
			close(fd);
			return "";
		}
		std::string got;
		char buf[4096];
		pollfd p{fd, POLLIN, 0};
		while (poll(&p, 1, timeout_ms) > 0) {
			ssize_t n = read(fd, buf, sizeof buf);
			if (n <= 0)
				break;
			got.append(buf, (size_t)n);
		}
		close(fd);
		return got;
	}
	static std::string get(const std::string &path)
	{
		return "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
	}

	std::filesystem::path dir;
	std::unique_ptr<serve::Service> service;
	event_base *base = nullptr;
	std::unique_ptr<serve::HttpServer> server;
	uint16_t port = 0;
	std::thread loop;
	std::atomic<bool> stop{false};
	event *wake = nullptr;
};

// The status code of a response ("200"), or what came instead.
std::string status_line(const std::string &response)
{
	if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12)
		return "no response: " + response.substr(0, 40);
	return response.substr(9, 3);
}

TEST_F(ServerTest, RoutesAndRefusals)
{
	std::string m = exchange(get("/metrics"));
	EXPECT_EQ(status_line(m), "200");
	EXPECT_NE(m.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
	EXPECT_NE(m.find("quorvane_host_download_bytes_total{mac=\"02:00:00:00:00:01\"} 999\n"),
		  std::string::npos);

	std::string page = exchange(get("/"));
	EXPECT_EQ(status_line(page), "200");
	EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'; script-src 'self';"),
		  std::string::npos);
	EXPECT_NE(page.find("<title>quorvane</title>"), std::string::npos);

	struct Case {
		std::string request;
		std::string status;
	} cases[] = {
		{get("/../../etc/passwd"), "404"},
		{get("/%2e%2e/%2e%2e/etc/passwd"), "404"},
		{get("/web/"), "404"},
		{get("/api/usage?by=day"), "404"}, // no history kept
		{get("/api/recent?mac=not-a-mac"), "400"},
		{"POST /metrics HTTP/1.0\r\nContent-Length: 4\r\n\r\nabcd", "501"},
		{"DELETE /api/hosts HTTP/1.0\r\n\r\n", "501"},
		{"PUT / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "501"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(status_line(exchange(c.request)), c.status) << c.request;

	// Oversized headers: refused, never answered as a page.
	std::string big = "GET / HTTP/1.0\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n";
	std::string r = exchange(big);
	EXPECT_EQ(r.find(" 200 "), std::string::npos) << status_line(r);

	std::string head = exchange("HEAD /metrics HTTP/1.0\r\n\r\n");
	EXPECT_EQ(status_line(head), "200");
	EXPECT_EQ(head.find("quorvane_up"), std::string::npos);
	EXPECT_NE(head.find("Content-Length: " + std::to_string(m.size() - m.find("\r\n\r\n") - 4)),
		  std::string::npos);
}

// At the limit a newcomer waits (in the kernel's backlog) while no slot can
// be taken, and is answered once an open connection ends.
TEST_F(ServerTest, ConnectionLimitHoldsNewcomers)
{
	serve::HttpLimits limits;
	limits.connections = 4;
	limits.evict_after_ms = 60000; // none of the idle ones gives way
	restart(limits);
	std::vector<int> idle;
	for (int i = 0; i < 4; ++i) {
		idle.push_back(connect_());
		ASSERT_GE(idle.back(), 0);
	}
	for (int i = 0; i < 1000 && server->open_connections() < 4; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_EQ(server->open_connections(), 4);
	int late = connect_();
	ASSERT_GE(late, 0);
	std::string req = get("/metrics");
	ASSERT_EQ(write(late, req.data(), req.size()), (ssize_t)req.size());
	pollfd p{late, POLLIN, 0};
	EXPECT_EQ(poll(&p, 1, 500), 0) << "answered beyond the connection limit";
	close(idle.back());
	idle.pop_back();
	std::string got = exchange("", 3000, late);
	EXPECT_EQ(status_line(got), "200");
	for (int fd : idle)
		close(fd);
}

// The text of a reading is made once, by its first request, and stays
// whole for the connections still sending it after the next reading; the
// next reading's request gets the new text.
TEST_F(ServerTest, EveryConnectionGetsTheWholeTextOfItsReading)
{
	std::string first = many_hosts(4096, 1), second = many_hosts(4096, 7);
	std::ofstream(dir / "quorvane") << first;
	ASSERT_EQ(status_line(exchange(get("/tick"))), "200");
	// Two clients with a small receive buffer: the server still holds
	// most of each response when the next reading is taken.
	std::vector<int> slow;
	std::vector<std::string> got;
	for (int i = 0; i < 2; ++i) {
		int fd = connect_(4096);
		ASSERT_GE(fd, 0);
		std::string req = get("/metrics");
		ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t)req.size());
		char buf[512];
		pollfd p{fd, POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 5000), 1);
		ssize_t n = read(fd, buf, sizeof buf);
		ASSERT_GT(n, 0);
		slow.push_back(fd);
		got.emplace_back(buf, (size_t)n);
	}
	std::ofstream(dir / "quorvane") << second;
	ASSERT_EQ(status_line(exchange(get("/tick"))), "200");
	std::string now = exchange(get("/metrics"), 5000);
	EXPECT_EQ(status_line(now), "200");
	EXPECT_TRUE(body(now) == exposition(second)) << "the text of the new reading";
	for (size_t i = 0; i < slow.size(); ++i) {
		std::string whole = got[i] + exchange("", 5000, slow[i]);
		EXPECT_EQ(status_line(whole), "200");
		EXPECT_TRUE(body(whole) == exposition(first)) << "connection " << i;
	}
}

// One reading, one text: repeated requests share it; a new reading replaces
// it, in the same buffer once nobody holds the old text, never under a
// holder's feet.
TEST(ServiceMetrics, FormattedOncePerReading)
{
	auto dir = std::filesystem::temp_directory_path() /
		   ("quorvane-service-" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	std::ofstream(dir / "empty");
	qv::Sources src;
	src.proc = (dir / "quorvane").string();
	src.arp = src.ethers = src.aliases = (dir / "empty").string();
	src.leases = {(dir / "empty").string()};
	serve::Service service(src, nullptr);
	serve::HttpRequest metrics{"/metrics", {}};
	auto take = [&](uint64_t k) {
		std::ofstream(dir / "quorvane") << many_hosts(50, k);
		service.tick();
	};

	take(1);
	auto a = service.handle(metrics), b = service.handle(metrics);
	ASSERT_TRUE(a.shared_body);
	EXPECT_EQ(a.shared_body, b.shared_body);
	EXPECT_EQ(*a.shared_body, exposition(many_hosts(50, 1)));

	take(2); // a and b still hold the first text
	auto c = service.handle(metrics);
	EXPECT_EQ(*a.shared_body, exposition(many_hosts(50, 1)));
	EXPECT_EQ(*c.shared_body, exposition(many_hosts(50, 2)));

	const char *buffer = c.shared_body->data();
	a = b = c = {};
	take(3);
	auto d = service.handle(metrics);
	EXPECT_EQ(*d.shared_body, exposition(many_hosts(50, 3)));
	EXPECT_EQ(d.shared_body->data(), buffer) << "a fresh buffer for each reading";

	std::filesystem::remove(dir / "quorvane");
	service.tick();
	EXPECT_EQ(*service.handle(metrics).shared_body, serve::metrics_text({}, false));
	std::filesystem::remove_all(dir);
}

// The table's figures come and go with their file, each reading anew: on
// /metrics as six samples, on /api/hosts as "table"; a file that does not
// parse loses them but not the hosts.
TEST(ServiceStats, FiguresFollowTheirFile)
{
	auto dir = std::filesystem::temp_directory_path() /
		   ("quorvane-stats-" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	std::ofstream(dir / "empty");
	std::ofstream(dir / "quorvane") << listing;
	qv::Sources src;
	src.proc = (dir / "quorvane").string();
	src.arp = src.ethers = src.aliases = (dir / "empty").string();
	src.leases = {(dir / "empty").string()};
	serve::Service service(src, nullptr);
	auto metrics = [&] { return *service.handle({"/metrics", {}}).shared_body; };
	auto hosts = [&] {
		auto r = service.handle({"/api/hosts", {}});
		EXPECT_EQ(r.status, 200);
		return nlohmann::json::parse(r.body);
	};

	std::ofstream(dir / "quorvane_stats")
		<< "hosts 1\nmax_hosts 1\nrefused 18446744073709551615\nno_memory 2\n"
		   "arp_miss 3\nlog_suppressed 4\n";
	service.tick();
	std::string text = metrics();
	for (const char *sample : {"quorvane_table_hosts 1\n", "quorvane_table_max_hosts 1\n",
				   "quorvane_table_refused_total 18446744073709551615\n",
				   "quorvane_table_no_memory_total 2\n", "quorvane_arp_miss_total 3\n",
				   "quorvane_log_suppressed_total 4\n",
				   "# TYPE quorvane_table_refused_total counter\n",
				   "# TYPE quorvane_table_max_hosts gauge\n"})
		EXPECT_NE(text.find(sample), std::string::npos) << sample << text;
	auto j = hosts();
	EXPECT_EQ(j["table"], nlohmann::json::parse(
				      R"({"hosts":1,"max_hosts":1,"full":true,"refused":18446744073709551615,)"
				      R"("no_memory":2,"arp_miss":3,"log_suppressed":4})"));
	EXPECT_EQ(j["hosts"].size(), 1u);

	std::ofstream(dir / "quorvane_stats") << "hosts 1\nmax_hosts -1\n";
	service.tick();
	EXPECT_EQ(metrics(), exposition(listing)) << "no figure from a file that does not parse";
	j = hosts();
	EXPECT_TRUE(j["table"].is_null());
	EXPECT_EQ(j["hosts"].size(), 1u);

	std::filesystem::remove(dir / "quorvane_stats");
	service.tick();
	EXPECT_EQ(metrics(), exposition(listing)) << "none from a module without the file";
	EXPECT_TRUE(hosts()["table"].is_null());
	std::filesystem::remove_all(dir);
}

size_t open_descriptors()
{
	size_t n = 0;
	for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
		n++;
	return n;
}

// The names in a textfile directory other than quorvane.prom.
std::vector<std::string> textfile_others(const std::filesystem::path &dir)
{
	std::vector<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		if (e.path().filename() != "quorvane.prom")
			names.push_back(e.path().filename().string());
	return names;
}

// A textfile whose write fails (the file size limit reached) is refused, its
// descriptor closed, its temporary file removed and nothing left under the
// final name; the next write succeeds.
TEST(Textfile, AFailedWriteClosesItsFile)
{
	auto dir = std::filesystem::temp_directory_path() /
		   ("quorvane-textfile-" + std::to_string(getpid()));
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir);
	size_t before = open_descriptors();
	struct rlimit saved {};
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
	auto old_handler = signal(SIGXFSZ, SIG_IGN);
	struct rlimit small = saved;
	small.rlim_cur = 4;
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
	for (int i = 0; i < 3; ++i)
		EXPECT_THROW(serve::write_textfile(dir.string(), "quorvane_up 1\n"), std::runtime_error);
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
	signal(SIGXFSZ, old_handler);
	EXPECT_EQ(open_descriptors(), before);
	EXPECT_FALSE(std::filesystem::exists(dir / "quorvane.prom"));
	EXPECT_EQ(textfile_others(dir), std::vector<std::string>{}) << "the temporary files are removed";
	serve::write_textfile(dir.string(), "quorvane_up 1\n");
	EXPECT_EQ(open_descriptors(), before);
	EXPECT_TRUE(std::filesystem::exists(dir / "quorvane.prom"));
	std::filesystem::remove_all(dir);
}

// Links planted in the directory under temporary names a writer could guess
// (this process's id) lead nowhere: the file they point at is left as it
// was, and the textfile is written whole, readable by the collector.
TEST(Textfile, PlantedLinksAreNotWrittenThrough)
{
	auto dir = std::filesystem::temp_directory_path() /
		   ("quorvane-textfile-link-" + std::to_string(getpid()));
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir);
	auto victim = dir / "victim";
	{
		std::ofstream(victim) << "keep\n";
	}
	for (const char *name : {".quorvane.prom.", "quorvane.prom.", ".quorvane.prom.tmp."})
		std::filesystem::create_symlink(victim, dir / (name + std::to_string(getpid())));
	serve::write_textfile(dir.string(), "quorvane_up 1\n");
	std::ifstream v(victim);
	std::string kept((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
	EXPECT_EQ(kept, "keep\n");
	std::ifstream f(dir / "quorvane.prom");
	std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	EXPECT_EQ(text, "quorvane_up 1\n");
	EXPECT_FALSE(std::filesystem::is_symlink(dir / "quorvane.prom"));
	auto perms = std::filesystem::status(dir / "quorvane.prom").permissions();
	EXPECT_EQ(perms & std::filesystem::perms::all,
		  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
			  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
	EXPECT_EQ(textfile_others(dir).size(), 4u) << "the victim and the three links, no temporary file";
	std::filesystem::remove_all(dir);
}

TEST(Metrics, LabelValuesAreEscaped)
{
	struct Case {
		const char *in, *out;
	} cases[] = {
		{"plain", "plain"},
		{"a\"b", "a\\\"b"},
		{"back\\slash", "back\\\\slash"},
		{"two\nlines", "two\\nlines"},
		{"\\\"\n", "\\\\\\\"\\n"},
		{"<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(serve::label_escape(c.in), c.out) << c.in;
}

TEST(Listen, AddressForms)
{
	struct Case {
		const char *text;
		bool ok;
		const char *addr;
		uint16_t port;
	} cases[] = {
		{"127.0.0.1:8497", true, "127.0.0.1", 8497},
		{"[::1]:8497", true, "::1", 8497},
		{"0.0.0.0:80", true, "0.0.0.0", 80},
		{"::1:8497", false, "", 0},
		{"127.0.0.1", false, "", 0},
		{"127.0.0.1:", false, "", 0},
		{"127.0.0.1:0", false, "", 0},
		{"127.0.0.1:65536", false, "", 0},
		{"127.0.0.1:80x", false, "", 0},
		{":8497", false, "", 0},
	};
	for (const Case &c : cases) {
		std::string addr;
		uint16_t port = 0;
		EXPECT_EQ(serve::parse_listen(c.text, addr, port), c.ok) << c.text;
		if (c.ok) {
			EXPECT_EQ(addr, c.addr);
			EXPECT_EQ(port, c.port);
		}
	}
}

// What a client sends, as the server answers it over a socket: hostile and
// malformed heads get their status and are never served as a page.
TEST_F(ServerTest, HostileHeads)
{
	struct Case {
		std::string request;
		std::string status;
		std::string says; // in the body
	} cases[] = {
		{"GET / HTTP/1.1\r\n\r\n", "400", "needs a Host"},
		{"GET / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", "400", "more than one Host"},
		{"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "421", "'evil.example'"},
		{"GET http://evil.example/ HTTP/1.1\r\nHost: localhost\r\n\r\n", "421", "evil.example"},
		{"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400", "Host"},
		{"GET / HTTP/2.0\r\nHost: localhost\r\n\r\n", "505", ""},
		{"GET / HTTP/1.1\r\nHost: localhost\r\n folded\r\n\r\n", "400", "folding"},
		{"GET / HTTP/1.1\r\nHost : localhost\r\n\r\n", "400", "not a token"},
		{std::string("GET / HTTP/1.0\r\nX: a\0b\r\n\r\n", 26), "400", "control character"},
		{"GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501", ""},
		// refused with a body still coming: the client can send it
		// whole and then read the answer
		{"GET / HTTP/1.0\r\nContent-Length: 99999\r\n\r\n" + std::string(99999, 'a'), "413", "at most"},
		{"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20000000\r\n\r\n" +
			 std::string(20000000, 'a'),
		 "501", ""},
		{"GET / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400", ""},
		{"GET /%zz HTTP/1.0\r\n\r\n", "400", "percent-escape"},
		{"GET /%00 HTTP/1.0\r\n\r\n", "400", "NUL"},
		{"get / HTTP/1.0\r\n\r\n", "501", ""},
		{"GET  / HTTP/1.0\r\n\r\n", "400", ""},
		{"GET / HTTP/1.0\r\n" + std::string(9000, 'a') + "\r\n\r\n", "431", ""},
		// served
		{"GET / HTTP/1.0\r\n\r\n", "200", ""},
		{"GET http://127.0.0.1/ HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", "200", ""},
		{"\r\nGET / HTTP/1.1\nHost: LOCALHOST.\nConnection: close\n\n", "200", ""},
		{"GET / HTTP/1.1\r\nHost: [::1]:8497\r\nConnection: close\r\n\r\n", "200", ""},
		{"GET / HTTP/1.0\r\nContent-Length: 4\r\n\r\nabcd", "200", ""},
	};
	for (const Case &c : cases) {
		std::string got = exchange(c.request);
		EXPECT_EQ(status_line(got), c.status) << c.request.substr(0, 100);
		EXPECT_NE(body(got).find(c.says), std::string::npos) << body(got);
	}
}

// Names besides the addresses and localhost are answered once configured.
TEST_F(ServerTest, ConfiguredHostNames)
{
	serve::HttpLimits limits;
	limits.host_names = {"gw.lan"};
	restart(limits);
	EXPECT_EQ(status_line(exchange("GET / HTTP/1.0\r\nHost: GW.lan:8497\r\n\r\n")), "200");
	EXPECT_EQ(status_line(exchange("GET / HTTP/1.0\r\nHost: gw.lan.evil.example\r\n\r\n")), "421");
	limits.host_names = {"*"};
	restart(limits);
	EXPECT_EQ(status_line(exchange("GET / HTTP/1.0\r\nHost: anything.example\r\n\r\n")), "200");
}

// A query that does not parse, or names what the path does not take, is
// refused with what is wrong; nothing is dropped silently.
TEST_F(ServerTest, QueriesThatDoNotParse)
{
	struct Case {
		std::string path, status, says;
	} cases[] = {
		{"/api/usage?mac", "400", "'mac' has no value"},
		{"/api/usage?%", "400", "percent-escape"},
		{"/api/recent?mac=%4", "400", "percent-escape in the value of 'mac'"},
		{"/api/recent?mac=%0a", "400", "control character"},
		{"/api/recent?mac=02:00:00:00:00:01&mac=02:00:00:00:00:02", "400", "more than once"},
		{"/api/recent?mac=02:00:00:00:00:01&", "400", "empty parameter"},
		{"/api/recent?=1", "400", "without a name"},
		{"/api/recent?max=1", "400", "'max'"},
		{"/api/hosts?x=1", "400", "/api/hosts takes no parameters"},
		{"/metrics?mac=02:00:00:00:00:01", "400", "takes no parameters"},
		{"/api/quotas?mac=02:00:00:00:00:01", "400", "/api/quotas takes no parameters"},
		{"/app.js?v=2", "400", "/app.js takes no parameters"},
		{"/nothing?x=1", "404", "not found"},
		{"/api/recent?mac=zz", "400", "not a MAC address"},
		{"/api/recent?mac=02%3A00%3A00%3A00%3A00%3A01", "200", "\"mac\":\"02:00:00:00:00:01\""},
		{"/api/recent?", "200", "\"total\""},
	};
	for (const Case &c : cases) {
		std::string got = exchange(get(c.path));
		EXPECT_EQ(status_line(got), c.status) << c.path;
		EXPECT_NE(body(got).find(c.says), std::string::npos) << c.path << ": " << body(got);
	}
}

// Keep-alive: requests one after another on one connection, also sent in
// one piece, each answered in order; a GET's small body is skipped.
TEST_F(ServerTest, KeepAliveAndPipelining)
{
	int fd = connect_();
	ASSERT_GE(fd, 0);
	std::string one = "GET /api/recent HTTP/1.1\r\nHost: localhost\r\n\r\n";
	std::string got = exchange(one + "GET /nothing HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc" +
				   one + "HEAD /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
			   3000, fd);
	std::vector<std::string> statuses;
	for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1))
		statuses.push_back(got.substr(at + 9, 3));
	EXPECT_EQ(statuses, (std::vector<std::string>{"200", "404", "200", "200"})) << got;
	EXPECT_EQ(got.find("quorvane_up"), std::string::npos) << "HEAD sent a body";
}

// A head that trickles in is cut off at its deadline, however often a byte
// comes: the deadline runs from the connection's opening.
TEST_F(ServerTest, SlowHeadIsCutOffAtItsDeadline)
{
	serve::HttpLimits limits;
	limits.head_seconds = 1;
	restart(limits);
	int fd = connect_();
	ASSERT_GE(fd, 0);
	std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(100, 'a');
	std::string got;
	auto start = std::chrono::steady_clock::now();
	bool closed = false;
	for (size_t i = 0; i < head.size() && !closed; ++i) {
		if (write(fd, &head[i], 1) != 1)
			break;
		pollfd p{fd, POLLIN, 0};
		while (poll(&p, 1, 100) > 0) { // a byte every 100 ms
			char buf[512];
			ssize_t n = read(fd, buf, sizeof buf);
			if (n <= 0) {
				closed = true;
				break;
			}
			got.append(buf, (size_t)n);
		}
	}
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	close(fd);
	EXPECT_TRUE(closed) << "still open after " << took << " s";
	EXPECT_LT(took, 8) << "the head deadline is 1 s";
	EXPECT_EQ(status_line(got), "408");
}

// Slow senders on every slot do not keep a newcomer out: it takes the slot
// of the head that began first, and is answered.
TEST_F(ServerTest, SlowSendersDoNotKeepOthersOut)
{
	serve::HttpLimits limits;
	limits.connections = 4;
	limits.head_seconds = 60;
	limits.evict_after_ms = 200;
	restart(limits);
	std::vector<int> slow;
	for (int i = 0; i < 4; ++i) {
		slow.push_back(connect_());
		ASSERT_GE(slow.back(), 0);
		ASSERT_EQ(write(slow.back(), "GET / HTTP/1.1\r\n", 16), 16);
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	for (int i = 0; i < 1000 && server->open_connections() < 4; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_EQ(server->open_connections(), 4);
	for (int round = 0; round < 3; ++round)
		EXPECT_EQ(status_line(exchange(get("/metrics"), 5000)), "200") << "newcomer " << round;
	// The first slow sender gave way; the last is still waiting.
	char c;
	pollfd p{slow.front(), POLLIN, 0};
	EXPECT_EQ(poll(&p, 1, 1000), 1);
	EXPECT_EQ(read(slow.front(), &c, 1), 0);
	p = {slow.back(), POLLIN, 0};
	EXPECT_EQ(poll(&p, 1, 0), 0);
	for (int fd : slow)
		close(fd);
}

TEST(RequestHead, Parsed)
{
	serve::RequestHead h;
	std::string head = "GET http://gw.lan:8497/a%20b/?mac=x&by=day HTTP/1.1\r\nhost: other\r\n"
			   "Connection: Upgrade, close\r\nContent-Length: 0\r\n\r\n";
	ASSERT_EQ(serve::head_length(head), head.size());
	ASSERT_FALSE(serve::parse_request_head(head, h)) << serve::parse_request_head(head, h).message;
	EXPECT_EQ(h.method, "GET");
	EXPECT_EQ(h.path, "/a b/");
	EXPECT_EQ(h.query, "mac=x&by=day");
	EXPECT_EQ(h.host, "gw.lan:8497");
	EXPECT_FALSE(h.keep_alive);

	struct Case {
		const char *head;
		bool keep_alive;
	} cases[] = {
		{"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
		{"GET / HTTP/1.0\r\n\r\n", false},
		{"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
		{"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},
	};
	for (const Case &c : cases) {
		ASSERT_FALSE(serve::parse_request_head(c.head, h)) << c.head;
		EXPECT_EQ(h.keep_alive, c.keep_alive) << c.head;
	}
}

TEST(RequestHead, WhereItEnds)
{
	struct Case {
		const char *data;
		size_t length;
	} cases[] = {
		{"GET / HTTP/1.0\r\n\r\nmore", 18},
		{"GET / HTTP/1.0\n\nmore", 16},
		{"\r\n\r\nGET / HTTP/1.0\r\n\r\n", 22},
		{"GET / HTTP/1.0\r\nHost: a\r\n", 0},
		{"GET / HTTP/1.0\r\n\r", 0},
		{"\r\n\r\n", 0},
		{"", 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(serve::head_length(c.data), c.length) << c.data;
}

TEST(Query, Parsed)
{
	std::map<std::string, std::string> q;
	EXPECT_EQ(serve::parse_query("by=month&month_start=5&mac=02%3a00%3A00%3a00%3a00%3a01&name=a+b%2B", q), "");
	EXPECT_EQ(q, (std::map<std::string, std::string>{{"by", "month"},
							   {"month_start", "5"},
							   {"mac", "02:00:00:00:00:01"},
							   {"name", "a b+"}}));
	EXPECT_EQ(serve::parse_query("", q), "");
	EXPECT_TRUE(q.empty());
	EXPECT_EQ(serve::parse_query("a=", q), "");
	EXPECT_EQ(q.at("a"), "");

	struct Case {
		const char *query, *error;
	} cases[] = {
		{"mac", "'mac' has no value (no '=')"},
		{"%", "a bad percent-escape in the parameter name '%'"},
		{"a=%g0", "a bad percent-escape in the value of 'a'"},
		{"a=%", "a bad percent-escape in the value of 'a'"},
		{"a=1&a=1", "'a' is given more than once"},
		{"a=1&%61=2", "'a' is given more than once"},
		{"&a=1", "an empty parameter (two '&' together, or one at an end)"},
		{"a=1&&b=2", "an empty parameter (two '&' together, or one at an end)"},
		{"=1", "a parameter without a name"},
		{"a%00=1", "a control character in a parameter name"},
		{"a=%1b[2J", "a control character in the value of 'a'"},
		{"%e2%80%ae%27", "'\\xe2\\x80\\xae\\x27' has no value (no '=')"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(serve::parse_query(c.query, q), c.error) << c.query;
}

TEST(HostNames, WhatIsAnswered)
{
	struct Case {
		const char *host;
		bool allowed;
	} cases[] = {
		{"127.0.0.1", true},
		{"127.0.0.1:8497", true},
		{"192.168.1.1:8497", true},
		{"[::1]:8497", true},
		{"[fe80::1%25eth0]", true},
		{"localhost", true},
		{"LocalHost.:8497", true},
		{"app.localhost", true},
		{"gw.lan", true}, // configured
		{"GW.LAN:80", true},
		{"evil.example", false},
		{"localhost.evil.example", false},
		{"gw.lan.evil.example", false},
		{"evillocalhost", false},
		{"1.2.3", false},
		{"0x7f.1", false},
		{"[::1", false},
		{"", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(serve::host_allowed(c.host, {"gw.lan"}), c.allowed) << c.host;
	EXPECT_TRUE(serve::host_allowed("anything", {"*"}));
}

} // namespace

// quorvane_up 0 leaves out what the listing and the stats file tell; with
// quotas, the period's series stay, the history's figures as they were.
TEST(ServiceMetrics, ListingDownKeepsThePeriodsSeries)
{
	auto dir = std::filesystem::temp_directory_path() /
		   ("quorvane-down-" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	std::ofstream(dir / "empty");
	std::ofstream(dir / "quotas") << "default 1k\n";
	std::ofstream(dir / "quorvane_stats") << "hosts 1\nmax_hosts 8\nrefused 0\nno_memory 0\n"
						 "arp_miss 0\nlog_suppressed 0\n";
	qv::Sources src;
	src.proc = (dir / "quorvane").string();
	src.arp = src.ethers = src.aliases = (dir / "empty").string();
	src.leases = {(dir / "empty").string()};
	serve::History history(":memory:");
	serve::Service service(src, &history);
	std::string e;
	ASSERT_TRUE(service.load_quotas((dir / "quotas").string(), e)) << e;
	auto metrics = [&] { return *service.handle({"/metrics", {}}).shared_body; };
	const std::string mac = "02:00:00:00:00:01";
	for (uint64_t bytes : {1000, 3000}) {
		std::ofstream(dir / "quorvane") << qv::listing_header << mac << "  br-lan  0  1  " << bytes / 500
						<< "  0  " << bytes << "  0  0  0  0  0  \n";
		service.tick();
	}
	std::string up = metrics();
	const std::string used = "quorvane_host_period_bytes{mac=\"" + mac + "\"} 2000\n";
	ASSERT_NE(up.find(used), std::string::npos) << up;

	std::filesystem::remove(dir / "quorvane");
	service.tick();
	std::string down = metrics();
	EXPECT_NE(down.find("\nquorvane_up 0\n"), std::string::npos) << down;
	for (const char *gone : {"quorvane_hosts", "quorvane_host_info", "quorvane_host_download",
				 "quorvane_table_", "quorvane_up 1"})
		EXPECT_EQ(down.find(gone), std::string::npos) << gone << " in\n" << down;
	for (const std::string &kept : {used, "quorvane_host_quota_bytes{mac=\"" + mac + "\"} 1000\n",
					std::string("quorvane_period_start_timestamp_seconds "),
					std::string("quorvane_period_end_timestamp_seconds ")})
		EXPECT_NE(down.find(kept), std::string::npos) << kept << " not in\n" << down;
	std::filesystem::remove_all(dir);
}

// A quota file's names are checked against a reading that read every name
// file: not against one taken before the lease file was written, where every
// name would seem unknown, and against the names of the files, not of the
// hosts listed so far; each unknown one is said once.
TEST(ServiceQuotas, UnknownNamesOnlyAfterEveryNameFileWasRead)
{
	auto dir = std::filesystem::temp_directory_path() /
		   ("quorvane-names-" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	std::ofstream(dir / "empty");
	std::ofstream(dir / "quotas") << "desktop 1k\nghost 1k\n";
	qv::Sources src;
	src.proc = (dir / "quorvane").string();
	src.arp = src.ethers = src.aliases = (dir / "empty").string();
	src.leases = {(dir / "leases").string()};
	serve::History history(":memory:");
	serve::Service service(src, &history);
	std::string e;
	auto said = [&](auto step) {
		::testing::internal::CaptureStderr();
		step();
		return ::testing::internal::GetCapturedStderr();
	};
	// No listing and no lease file yet, as when serve starts before the
	// gateway has written them.
	std::string first = said([&] {
		service.tick();
		ASSERT_TRUE(service.load_quotas((dir / "quotas").string(), e)) << e;
	});
	EXPECT_EQ(first.find("no name source knows"), std::string::npos) << first;
	std::ofstream(dir / "quorvane") << listing;
	std::string listed = said([&] { service.tick(); });
	EXPECT_EQ(listed.find("no name source knows"), std::string::npos) << listed;
	// The desktop's lease, before the module has listed it.
	std::ofstream(dir / "leases") << "1766600000 02:00:00:00:00:07 192.168.1.17 desktop *\n";
	std::string named = said([&] { service.tick(); });
	EXPECT_EQ(named, "quorvane serve: warning: " + (dir / "quotas").string() +
				 ":2: no name source knows ghost yet: its quota applies once one does\n");
	EXPECT_EQ(said([&] { service.tick(); }), "");
	// Read again (SIGHUP) after a complete reading: checked at once.
	std::string again = said([&] { ASSERT_TRUE(service.load_quotas((dir / "quotas").string(), e)); });
	EXPECT_EQ(again, named);
	std::filesystem::remove_all(dir);
}
