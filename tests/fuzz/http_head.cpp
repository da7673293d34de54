// The HTTP request head as a LAN client may send it: any bytes. Whatever
// comes, where the head ends and what it says must be consistent: a head
// that parses has a decoded path without NUL that begins with '/', GET or
// HEAD, a Host when it is HTTP/1.1, and a query that parses or is refused;
// a refusal has one of the statuses the server sends and a message of
// printable ASCII, however hostile the bytes it quotes.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "http_request.h"

namespace {

void check(bool ok)
{
	if (!ok)
		std::abort();
}

void check_message(const std::string &m)
{
	check(!m.empty());
	for (unsigned char c : m)
		check(c >= 0x20 && c < 0x7f);
}

void parse(std::string_view head)
{
	serve::RequestHead h;
	serve::HeadError e = serve::parse_request_head(head, h);
	if (e) {
		check(e.status == 400 || e.status == 431 || e.status == 501 || e.status == 505);
		check_message(e.message);
		return;
	}
	check(h.method == "GET" || h.method == "HEAD");
	check(!h.path.empty() && h.path.front() == '/');
	check(h.path.find('\0') == std::string::npos);
	check(h.minor == 0 || h.has_host);
	check(h.content_length < 1000000000000000ull);
	serve::host_allowed(h.host, {"gw.lan"});
	std::map<std::string, std::string> q;
	std::string qe = serve::parse_query(h.query, q);
	if (!qe.empty())
		check_message(qe);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text((const char *)data, size);
	size_t n = serve::head_length(text);
	check(n <= size);
	if (n) {
		// The head ends in an empty line, and no shorter prefix is a head.
		check(text[n - 1] == '\n');
		check(serve::head_length(text.substr(0, n - 1)) == 0);
		parse(text.substr(0, n));
	}
	parse(text); // bytes after the head, or no end at all
	serve::host_allowed(text, {"*"});
	return 0;
}
