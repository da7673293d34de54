// A small read-only HTTP server: GET and HEAD only, a bounded request head
// that must arrive within a deadline, a bounded number of connections that
// slow or idle clients cannot hold against newcomers, and only Host values
// that name this server. What each path returns is the handler's business;
// nothing is served from the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct event;
struct event_base;
struct evconnlistener;
struct sockaddr;

namespace serve {

struct HttpRequest {
	std::string path; // decoded
	std::map<std::string, std::string> query;
};

struct HttpResponse {
	int status = 200;
	std::string type = "text/plain; charset=utf-8";
	std::string body;
	std::vector<std::pair<std::string, std::string>> headers;
	// Instead of body when set: a text the handler keeps (a cache), sent
	// without a copy and held until the connection is done with it.
	std::shared_ptr<const std::string> shared_body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest &)>;

struct HttpLimits {
	int connections = 16;
	int header_bytes = 8192; // the request line and headers
	int body_bytes = 1024;
	// A request head must arrive whole within this many seconds of its
	// connection's opening or of its first byte, however it trickles in.
	int head_seconds = 10;
	// Keep-alive connections waiting for their next request, and responses
	// the client stops taking, are closed after this many idle seconds.
	int timeout_seconds = 15;
	// At the connection limit a newcomer takes the slot of a connection that
	// has waited for its client at least this long: an idle keep-alive
	// connection first, else the request head that began first.
	int evict_after_ms = 1000;
	// Host values answered besides IP address literals and localhost ("*":
	// any); others are refused with 421.
	std::vector<std::string> host_names;
};

// "ADDR:PORT", "[IPV6]:PORT"; false when text is neither.
bool parse_listen(const std::string &text, std::string &addr, uint16_t &port);

// An HTTP/1.1 server on libevent's listener and buffer events: the request
// head read and checked by parse_request_head, one request at a time on each
// connection (the next is read once the response is sent), GET and HEAD
// only.
class HttpServer {
public:
	// Binds addr:port (port 0: one the kernel picks); throws
	// std::runtime_error when it cannot.
	HttpServer(event_base *base, const std::string &addr, uint16_t port, HttpHandler handler,
		   HttpLimits limits = {});
	~HttpServer();
	HttpServer(const HttpServer &) = delete;
	HttpServer &operator=(const HttpServer &) = delete;

	int open_connections() const { return (int)connections_.size(); }
	uint16_t port() const { return port_; }

private:
	struct Connection;
	static void on_accept(evconnlistener *, int fd, sockaddr *, int, void *self);
	static void on_resume(int, short, void *self);
	void accept(int fd);
	void close(Connection *c);
	Connection *evictable() const;
	void update_listener();
	friend struct Connection;

	event_base *base_;
	evconnlistener *listener_ = nullptr;
	uint16_t port_ = 0;
	HttpHandler handler_;
	HttpLimits limits_;
	std::vector<std::unique_ptr<Connection>> connections_;
	event *resume_ = nullptr; // re-checks the listener when a slot becomes evictable
	bool accepting_ = true;
};

} // namespace serve
