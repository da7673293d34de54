#include "http_server.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>

#include <cstdlib>
#include <stdexcept>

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

HttpServer::HttpServer(event_base *base, const std::string &addr, uint16_t port,
		       HttpHandler handler, HttpLimits limits)
	: base_(base), handler_(std::move(handler)), limits_(limits)
{
	http_ = evhttp_new(base);
	if (!http_)
		throw std::runtime_error("cannot start the HTTP server");
	evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
	evhttp_set_max_headers_size(http_, limits.header_bytes);
	evhttp_set_max_body_size(http_, limits.body_bytes);
	evhttp_set_timeout(http_, limits.timeout_seconds);
	evhttp_set_bevcb(http_, on_connection, this);
	evhttp_set_gencb(http_, on_request, this);
	socket_ = evhttp_bind_socket_with_handle(http_, addr.c_str(), port);
	if (!socket_) {
		evhttp_free(http_);
		throw std::runtime_error("cannot listen on " +
					 (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) +
					 ":" + std::to_string(port));
	}
	sweeper_ = event_new(base, -1, EV_PERSIST, on_sweep, this);
	timeval second{1, 0};
	event_add(sweeper_, &second);
}

HttpServer::~HttpServer()
{
	event_free(sweeper_);
	evhttp_free(http_);
	for (bufferevent *bev : connections_)
		bufferevent_decref(bev);
}

// evhttp tells nobody when it frees a connection, so each connection's
// bufferevent is made here and kept with a reference of ours: when evhttp
// frees it (closed, timed out, refused as too large) its callbacks are
// cleared while the object lives on, and the sweep drops our reference. At
// the limit the listener stops accepting; the kernel's backlog holds
// newcomers until a connection ends. The bufferevent does not own the socket:
// evhttp closes it when it frees the connection.
bufferevent *HttpServer::on_connection(event_base *base, void *arg)
{
	auto *self = static_cast<HttpServer *>(arg);
	self->sweep();
	struct bufferevent *bev = bufferevent_socket_new(base, -1, 0);
	if (!bev)
		return nullptr;
	bufferevent_incref(bev);
	self->connections_.push_back(bev);
	if ((int)self->connections_.size() >= self->limits_.connections && self->accepting_) {
		evconnlistener_disable(evhttp_bound_socket_get_listener(self->socket_));
		self->accepting_ = false;
	}
	return bev;
}

void HttpServer::sweep()
{
	for (size_t i = 0; i < connections_.size();) {
		bufferevent_data_cb r, w;
		bufferevent_event_cb e;
		void *a;
		bufferevent_getcb(connections_[i], &r, &w, &e, &a);
		if (!r && !w && !e) {
			bufferevent_decref(connections_[i]);
			connections_[i] = connections_.back();
			connections_.pop_back();
		} else {
			++i;
		}
	}
	if (!accepting_ && (int)connections_.size() < limits_.connections) {
		evconnlistener_enable(evhttp_bound_socket_get_listener(socket_));
		accepting_ = true;
	}
}

void HttpServer::on_sweep(int, short, void *arg) { static_cast<HttpServer *>(arg)->sweep(); }

namespace {

using Holder = std::shared_ptr<const std::string>;

void release(const void *, size_t, void *holder) { delete static_cast<Holder *>(holder); }

// The body into buf by reference, not copied: evhttp moves the reference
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

} // namespace

void HttpServer::on_request(struct evhttp_request *req, void *arg)
{
	auto *self = static_cast<HttpServer *>(arg);
	const struct evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
	HttpRequest r;
	HttpResponse res;
	const char *raw_path = uri ? evhttp_uri_get_path(uri) : nullptr;
	char *path = raw_path ? evhttp_uridecode(raw_path, 0, nullptr) : nullptr;
	if (!path) {
		res.status = 400;
		res.body = "bad request\n";
	} else {
		r.path = path;
		free(path);
		struct evkeyvalq q;
		const char *query = evhttp_uri_get_query(uri);
		if (query && evhttp_parse_query_str(query, &q) == 0) {
			for (struct evkeyval *kv = q.tqh_first; kv; kv = kv->next.tqe_next)
				r.query.emplace(kv->key, kv->value);
			evhttp_clear_headers(&q);
		}
		try {
			res = self->handler_(r);
		} catch (const std::exception &e) {
			res = HttpResponse{500, "text/plain; charset=utf-8",
					   std::string("internal error: ") + e.what() + "\n", {}, {}};
		}
	}
	struct evkeyvalq *out = evhttp_request_get_output_headers(req);
	evhttp_add_header(out, "Content-Type", res.type.c_str());
	evhttp_add_header(out, "X-Content-Type-Options", "nosniff");
	evhttp_add_header(out, "Cache-Control", "no-store");
	for (const auto &[k, v] : res.headers)
		evhttp_add_header(out, k.c_str(), v.c_str());
	struct evbuffer *body = evbuffer_new();
	// HEAD: the headers alone, with the length the body would have.
	if (evhttp_request_get_command(req) == EVHTTP_REQ_HEAD) {
		size_t n = res.shared_body ? res.shared_body->size() : res.body.size();
		evhttp_add_header(out, "Content-Length", std::to_string(n).c_str());
	} else if (body) {
		add_body(body, res);
	}
	evhttp_send_reply(req, res.status, nullptr, body);
	if (body)
		evbuffer_free(body);
}

} // namespace serve
