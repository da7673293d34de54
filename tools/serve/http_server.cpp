#include "http_server.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/util.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

#include "http_request.h"

namespace serve {

bool parse_listen(const std::string &text, std::string &addr, uint16_t &port)
{
	size_t colon = text.rfind(':');
	if (colon == std::string::npos || colon + 1 >= text.size())
		return false;
	std::string a = text.substr(0, colon), p = text.substr(colon + 1);
	if (a.size() >= 2 && a.front() == '[' && a.back() == ']')
		a = a.substr(1, a.size() - 2);
	else if (a.find(':') != std::string::npos)
		return false; // an IPv6 address needs brackets
	if (a.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
		return false;
	unsigned long n = std::strtoul(p.c_str(), nullptr, 10);
	if (n == 0 || n > 65535)
		return false;
	addr = a;
	port = (uint16_t)n;
	return true;
}

namespace {

using Holder = std::shared_ptr<const std::string>;

void release(const void *, size_t, void *holder) { delete static_cast<Holder *>(holder); }

// The body into buf by reference, not copied: libevent moves the reference
// into the connection's output, whose freeing (sent, or the connection
// closed) releases the text. A body of the response's own is moved into a
// holder of its own.
void add_body(struct evbuffer *buf, HttpResponse &res)
{
	auto *holder = new Holder(res.shared_body ? std::move(res.shared_body)
						  : std::make_shared<const std::string>(std::move(res.body)));
	const std::string &text = **holder;
	// On failure libevent does not call release: a copy then, if anything.
	if (evbuffer_add_reference(buf, text.data(), text.size(), release, holder) != 0) {
		evbuffer_add(buf, text.data(), text.size());
		delete holder;
	}
}

const char *reason(int status)
{
	switch (status) {
	case 200: return "OK";
	case 400: return "Bad Request";
	case 404: return "Not Found";
	case 408: return "Request Timeout";
	case 413: return "Content Too Large";
	case 421: return "Misdirected Request";
	case 431: return "Request Header Fields Too Large";
	case 500: return "Internal Server Error";
	case 501: return "Not Implemented";
	case 503: return "Service Unavailable";
	case 505: return "HTTP Version Not Supported";
	default: return "Status";
	}
}

using Clock = std::chrono::steady_clock;

} // namespace

// A client's connection: waiting for a request (idle), reading its head, or
// sending the response (reading paused, so a client that pipelines is
// answered one request at a time and cannot pile up responses).
struct HttpServer::Connection {
	enum class State { idle, head, writing };
	HttpServer *server;
	bufferevent *bev = nullptr;
	event *deadline = nullptr;
	State state = State::idle;
	Clock::time_point since; // when it began waiting for its client
	bool fresh = true; // no request yet: its head deadline runs from the opening
	bool keep_alive = false;

	~Connection()
	{
		if (deadline)
			event_free(deadline);
		if (bev)
			bufferevent_free(bev);
	}

	void wait();
	void read();
	void respond(HttpResponse &res, bool head_only, bool keep);
	void refuse(int status, const std::string &message)
	{
		HttpResponse res{status, "text/plain; charset=utf-8", message + "\n", {}, {}};
		respond(res, false, false);
	}
	void arm(int seconds)
	{
		timeval t{seconds, 0};
		evtimer_add(deadline, &t);
	}

	static void on_read(bufferevent *, void *c) { static_cast<Connection *>(c)->read(); }
	static void on_write(bufferevent *, void *arg)
	{
		auto *c = static_cast<Connection *>(arg);
		if (c->state != State::writing)
			return;
		if (!c->keep_alive)
			return c->server->close(c);
		c->wait();
	}
	// End of file, an error, or a response the client stopped taking.
	static void on_event(bufferevent *, short, void *c)
	{
		static_cast<Connection *>(c)->server->close(static_cast<Connection *>(c));
	}
	static void on_deadline(int, short, void *arg)
	{
		auto *c = static_cast<Connection *>(arg);
		if (c->state == State::head)
			c->refuse(408, "the request head did not come whole within " +
					       std::to_string(c->server->limits_.head_seconds) + " s");
		else if (c->state == State::idle)
			c->server->close(c);
	}
};

void HttpServer::Connection::wait()
{
	state = State::idle;
	since = Clock::now();
	bufferevent_set_timeouts(bev, nullptr, nullptr);
	bufferevent_enable(bev, EV_READ);
	arm(fresh ? server->limits_.head_seconds : server->limits_.timeout_seconds);
	server->update_listener();
	if (evbuffer_get_length(bufferevent_get_input(bev)) > 0)
		read(); // pipelined
}

void HttpServer::Connection::read()
{
	const HttpLimits &limits = server->limits_;
	evbuffer *in = bufferevent_get_input(bev);
	size_t have = evbuffer_get_length(in);
	if (state == State::writing || have == 0)
		return;
	if (state == State::idle) {
		state = State::head;
		since = Clock::now();
		if (!fresh) // a fresh connection's deadline already runs
			arm(limits.head_seconds);
	}
	size_t look = std::min(have, (size_t)limits.header_bytes);
	const char *data = (const char *)evbuffer_pullup(in, (ssize_t)look);
	size_t n = data ? head_length({data, look}) : 0;
	if (n == 0) {
		if (have >= (size_t)limits.header_bytes)
			refuse(431, "the request head is longer than " + std::to_string(limits.header_bytes) +
					    " bytes");
		return;
	}
	RequestHead h;
	if (HeadError e = parse_request_head({data, n}, h))
		return refuse(e.status, e.message);
	if (h.content_length > (uint64_t)limits.body_bytes)
		return refuse(413, "a request body is at most " + std::to_string(limits.body_bytes) +
					   " bytes");
	if (have < n + h.content_length)
		return; // the body is still coming, under the same deadline
	evbuffer_drain(in, n + h.content_length);
	if (h.has_host && !host_allowed(h.host, limits.host_names))
		return refuse(421, "this server does not answer to the host name " + shown(h.host) +
					   " (quorvane serve --allow-host NAME adds a name)");
	HttpRequest r;
	r.path = std::move(h.path);
	HttpResponse res;
	if (std::string e = parse_query(h.query, r.query); !e.empty()) {
		res = HttpResponse{400, "text/plain; charset=utf-8", "bad query: " + e + "\n", {}, {}};
	} else {
		try {
			res = server->handler_(r);
		} catch (const std::exception &x) {
			res = HttpResponse{500, "text/plain; charset=utf-8",
					   std::string("internal error: ") + x.what() + "\n", {}, {}};
		}
	}
	respond(res, h.method == "HEAD", h.keep_alive);
}

void HttpServer::Connection::respond(HttpResponse &res, bool head_only, bool keep)
{
	state = State::writing;
	fresh = false;
	keep_alive = keep;
	evtimer_del(deadline);
	bufferevent_disable(bev, EV_READ);
	timeval t{server->limits_.timeout_seconds, 0};
	bufferevent_set_timeouts(bev, nullptr, &t);
	evbuffer *out = bufferevent_get_output(bev);
	char date[64];
	time_t now = std::time(nullptr);
	struct tm g;
	gmtime_r(&now, &g);
	std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &g);
	size_t length = res.shared_body ? res.shared_body->size() : res.body.size();
	std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) +
			   "\r\nDate: " + date + "\r\nContent-Type: " + res.type +
			   "\r\nContent-Length: " + std::to_string(length) +
			   "\r\nConnection: " + (keep ? "keep-alive" : "close") +
			   "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";
	for (const auto &[k, v] : res.headers)
		head += k + ": " + v + "\r\n";
	head += "\r\n";
	evbuffer_add(out, head.data(), head.size());
	if (!head_only)
		add_body(out, res);
	bufferevent_enable(bev, EV_WRITE);
}

HttpServer::HttpServer(event_base *base, const std::string &addr, uint16_t port,
		       HttpHandler handler, HttpLimits limits)
	: base_(base), handler_(std::move(handler)), limits_(std::move(limits))
{
	std::string shown_addr = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" +
				 std::to_string(port);
	evutil_addrinfo hints{}, *found = nullptr;
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
	if (evutil_getaddrinfo(addr.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
		throw std::runtime_error("cannot listen on " + shown_addr + ": no such address");
	listener_ = evconnlistener_new_bind(base, on_accept, this,
					    LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC,
					    128, found->ai_addr, (int)found->ai_addrlen);
	evutil_freeaddrinfo(found);
	if (!listener_)
		throw std::runtime_error("cannot listen on " + shown_addr);
	sockaddr_storage bound{};
	socklen_t len = sizeof bound;
	getsockname(evconnlistener_get_fd(listener_), (sockaddr *)&bound, &len);
	port_ = ntohs(bound.ss_family == AF_INET6 ? ((sockaddr_in6 *)&bound)->sin6_port
						  : ((sockaddr_in *)&bound)->sin_port);
	resume_ = evtimer_new(base, on_resume, this);
}

HttpServer::~HttpServer()
{
	connections_.clear();
	event_free(resume_);
	evconnlistener_free(listener_);
}

void HttpServer::on_accept(evconnlistener *, int fd, sockaddr *, int, void *self)
{
	static_cast<HttpServer *>(self)->accept(fd);
}

void HttpServer::on_resume(int, short, void *self) { static_cast<HttpServer *>(self)->update_listener(); }

void HttpServer::accept(int fd)
{
	if ((int)connections_.size() >= limits_.connections) {
		Connection *old = evictable();
		if (!old) { // the listener was to be paused already
			evutil_closesocket(fd);
			return update_listener();
		}
		close(old);
	}
	auto c = std::make_unique<Connection>();
	c->server = this;
	c->bev = bufferevent_socket_new(base_, fd, BEV_OPT_CLOSE_ON_FREE);
	c->deadline = evtimer_new(base_, Connection::on_deadline, c.get());
	if (!c->bev || !c->deadline) {
		if (!c->bev)
			evutil_closesocket(fd);
		return;
	}
	bufferevent_setcb(c->bev, Connection::on_read, Connection::on_write, Connection::on_event, c.get());
	connections_.push_back(std::move(c));
	connections_.back()->wait();
}

void HttpServer::close(Connection *c)
{
	for (auto &p : connections_)
		if (p.get() == c) {
			std::swap(p, connections_.back());
			connections_.pop_back();
			break;
		}
	update_listener();
}

// Waiting on their client: idle keep-alive connections (their next request
// can go on a new connection) before heads still coming, oldest first; none
// until it has waited evict_after_ms, so a client on its way to sending its
// request is not cut off by the next one.
HttpServer::Connection *HttpServer::evictable() const
{
	auto now = Clock::now();
	auto grace = std::chrono::milliseconds(limits_.evict_after_ms);
	Connection *best = nullptr;
	for (const auto &p : connections_) {
		Connection *c = p.get();
		if (c->state == Connection::State::writing || now - c->since < grace)
			continue;
		bool idle = c->state == Connection::State::idle;
		bool best_idle = best && best->state == Connection::State::idle;
		if (!best || (idle && !best_idle) || (idle == best_idle && c->since < best->since))
			best = c;
	}
	return best;
}

// The listener accepts while there is a free slot or one a newcomer may
// take, and is paused otherwise: the kernel's backlog then holds newcomers
// until a connection ends (which calls this at once) or the first waiting
// one becomes evictable (the resume timer).
void HttpServer::update_listener()
{
	bool room = (int)connections_.size() < limits_.connections || evictable();
	if (room != accepting_) {
		if (room)
			evconnlistener_enable(listener_);
		else
			evconnlistener_disable(listener_);
		accepting_ = room;
	}
	evtimer_del(resume_);
	if (room)
		return;
	auto first = Clock::time_point::max();
	for (const auto &p : connections_)
		if (p->state != Connection::State::writing)
			first = std::min(first, p->since);
	if (first == Clock::time_point::max())
		return;
	auto wait = first + std::chrono::milliseconds(limits_.evict_after_ms) - Clock::now();
	auto us = std::max<long long>(1000, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
	timeval t{(time_t)(us / 1000000), (suseconds_t)(us % 1000000)};
	evtimer_add(resume_, &t);
}

} // namespace serve
