// A small read-only HTTP server on libevent's evhttp: GET and HEAD only,
// bounded header size and number of open connections, idle connections
// closed after a timeout. What each path returns is the handler's business;
// nothing is served from the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct bufferevent;
struct event_base;
struct evhttp;
struct evhttp_bound_socket;
struct evhttp_request;
struct event;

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
	int timeout_seconds = 15;
};

// "ADDR:PORT", "[IPV6]:PORT"; false when text is neither.
bool parse_listen(const std::string &text, std::string &addr, uint16_t &port);

class HttpServer {
public:
	// Binds addr:port; throws std::runtime_error when it cannot.
	HttpServer(event_base *base, const std::string &addr, uint16_t port, HttpHandler handler,
		   HttpLimits limits = {});
	~HttpServer();
	HttpServer(const HttpServer &) = delete;
	HttpServer &operator=(const HttpServer &) = delete;

	int open_connections() const { return (int)connections_.size(); }

private:
	static void on_request(evhttp_request *req, void *self);
	static bufferevent *on_connection(event_base *base, void *self);
	static void on_sweep(int, short, void *self);
	void sweep();

	event_base *base_;
	evhttp *http_ = nullptr;
	evhttp_bound_socket *socket_ = nullptr;
	HttpHandler handler_;
	HttpLimits limits_;
	std::vector<bufferevent *> connections_; // each with a reference of ours
	struct event *sweeper_ = nullptr;
	bool accepting_ = true;
};

} // namespace serve
