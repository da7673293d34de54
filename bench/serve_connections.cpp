// Requests a second that serve's HTTP server answers to clients opening a
// connection per request (as wget, curl and most scripts do), with fewer
// clients than its connection limit and with more. The server runs in this
// process on loopback with a small fixed answer, so what is measured is the
// handling of connections, not the handler.
//
//   quorvane-serve-connections [SECONDS] [LIMIT]
//
// Prints one line per number of clients: clients, limit, requests/s,
// failed requests.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <event2/event.h>

#include "http_server.h"

namespace {

// One request on a connection of its own: true when a whole 200 came back.
bool one_request(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bool ok = false;
	if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
		static const char req[] = "GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
		if (write(fd, req, sizeof req - 1) == (ssize_t)(sizeof req - 1)) {
			std::string got;
			char buf[1024];
			pollfd p{fd, POLLIN, 0};
			while (poll(&p, 1, 10000) > 0) {
				ssize_t n = read(fd, buf, sizeof buf);
				if (n <= 0)
					break;
				got.append(buf, (size_t)n);
			}
			ok = got.rfind("HTTP/1.0 200", 0) == 0 || got.rfind("HTTP/1.1 200", 0) == 0;
		}
	}
	close(fd);
	return ok;
}

struct Figure {
	double per_second;
	long failed;
};

Figure run(uint16_t port, int clients, double seconds)
{
	std::atomic<bool> stop{false};
	std::atomic<long> done{0}, failed{0};
	std::vector<std::thread> threads;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < clients; ++i)
		threads.emplace_back([&] {
			while (!stop)
				(one_request(port) ? done : failed)++;
		});
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	stop = true;
	for (auto &t : threads)
		t.join();
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	return {done / took, failed.load()};
}

} // namespace

int main(int argc, char **argv)
{
	double seconds = argc > 1 ? std::atof(argv[1]) : 3;
	int limit = argc > 2 ? std::atoi(argv[2]) : 16;
	signal(SIGPIPE, SIG_IGN);
	event_base *base = event_base_new();
	serve::HttpLimits limits;
	limits.connections = limit;
	std::unique_ptr<serve::HttpServer> server;
	uint16_t port = 0;
	for (int i = 0; i < 50 && !server; ++i) {
		port = (uint16_t)(20000 + (getpid() * 13 + i * 257) % 40000);
		try {
			server = std::make_unique<serve::HttpServer>(
				base, "127.0.0.1", port,
				[](const serve::HttpRequest &) {
					serve::HttpResponse r;
					r.body = "ok\n";
					return r;
				},
				limits);
		} catch (const std::runtime_error &) {
		}
	}
	if (!server) {
		std::fprintf(stderr, "no free loopback port\n");
		return 1;
	}
	std::atomic<bool> stop{false};
	std::thread loop([&] {
		while (!stop)
			event_base_loop(base, EVLOOP_ONCE);
	});
	std::printf("clients  limit  requests/s  failed\n");
	for (int clients : {limit / 2, limit - 1, limit * 2, limit * 4}) {
		Figure f = run(port, clients, seconds);
		std::printf("%7d  %5d  %10.0f  %6ld\n", clients, limit, f.per_second, f.failed);
		std::fflush(stdout);
	}
	stop = true;
	event_base_loopbreak(base);
	one_request(port); // wakes the loop
	loop.join();
	server.reset();
	event_base_free(base);
	return 0;
}
