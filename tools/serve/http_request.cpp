/*
 * Checks and splits the text of an HTTP request, working on string views and copying out what it
 * keeps. A caller finds the end of the head with head_length, hands exactly that many bytes to
 * parse_request_head, and can then give the resulting query to parse_query and the host to
 * host_allowed. Parsing stops at the first thing wrong and returns it as a status with a message,
 * so the output structure may be partly filled after a refusal. Client text quoted in those
 * messages goes through shown. No state is kept between calls.
 */
#include "http_request.h"

#include "hex.h"

#include <arpa/inet.h>

#include <cctype>

namespace serve {
namespace {

// A header never has more lines than this; the head's byte limit is the
// server's.
constexpr int max_headers = 100;

bool is_tchar(unsigned char c)
{
	// The <cctype> functions need a value that fits unsigned char, hence the parameter type; a
	// plain char holding a byte from 0x80 up could be negative.
	return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find((char)c) != std::string_view::npos;
}

bool is_token(std::string_view s)
{
	if (s.empty())
		return false;
	// Bytes from 0x80 up are turned away before isalnum sees them, because its answer for them
	// depends on the locale.
	for (unsigned char c : s)
		if (c >= 0x80 || !is_tchar(c))
			return false;
	return true;
}

bool iequals(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
		if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i]))
			return false;
	return true;
}

// Percent-decodes text, '+' as a space when plus; false on a bad escape.
bool decode(std::string_view text, bool plus, std::string &out)
{
	out.clear();
	for (size_t i = 0; i < text.size(); ++i) {
		char c = text[i];
		if (c == '%') {
			// An escape needs two more characters, so i + 2 must still be inside the text: "%4"
			// fails, while "%41" gives 4 * 16 + 1 = 65, 'A'. The low digit is looked up only when
			// the high one was good, so a short text is never read past its end.
			int h = i + 2 < text.size() ? qv::hex_value(text[i + 1]) : -1;
			int l = h >= 0 ? qv::hex_value(text[i + 2]) : -1;
			if (l < 0)
				return false;
			out += (char)(h * 16 + l);
			// Skips the two digits; the loop's own ++i skips the '%'. Decoded bytes are not looked
			// at again, so "%2541" becomes "%41" and stays so.
			i += 2;
		} else {
			out += plus && c == '+' ? ' ' : c;
		}
	}
	return true;
}

bool has_control(std::string_view s)
{
	// Callers run this on decoded text, where an escape such as "%0a" has already become the byte
	// it stands for. Bytes from 0x80 up pass.
	for (unsigned char c : s)
		if (c < 0x20 || c == 0x7f)
			return true;
	return false;
}

std::string_view trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

// The next line of head, without its CRLF or LF; false at the end.
bool next_line(std::string_view &head, std::string_view &line)
{
	size_t nl = head.find('\n');
	// On false, line keeps its former value; parse_request_head relies on that to tell a missing
	// empty line from a present one.
	if (nl == std::string_view::npos)
		return false;
	line = head.substr(0, nl);
	if (!line.empty() && line.back() == '\r')
		line.remove_suffix(1);
	head.remove_prefix(nl + 1);
	return true;
}

// host [":" port] as a Host header or an absolute target's authority has
// it: a registered name or IPv4 address, or an IPv6 address in brackets.
bool valid_authority(std::string_view a)
{
	if (a.empty())
		return false;
	std::string_view host = a, port;
	if (a.front() == '[') {
		size_t close = a.find(']');
		if (close == std::string_view::npos)
			return false;
		// For "[::1]:80" close is 4, so host is "::1" and the rest ":80" leaves "80" as the port.
		// Only the characters are checked here; host_allowed has the address itself parsed.
		host = a.substr(1, close - 1);
		std::string_view rest = a.substr(close + 1);
		if (!rest.empty()) {
			if (rest.front() != ':')
				return false;
			port = rest.substr(1);
		}
		if (host.empty())
			return false;
		for (unsigned char c : host)
			if (!std::isxdigit(c) && c != ':' && c != '.' && c != '%' && !std::isalnum(c) &&
			    c != '-' && c != '_' && c != '~')
				return false;
	} else {
		// Without brackets a second colon cannot pass: the split is at the last one, and ':' is
		// not among the characters allowed in the host.
		size_t colon = a.rfind(':');
		if (colon != std::string_view::npos) {
			host = a.substr(0, colon);
			port = a.substr(colon + 1);
		}
		if (host.empty())
			return false;
		for (unsigned char c : host)
			if (c >= 0x80 || !(std::isalnum(c) ||
					   std::string_view("-._~!$&'()*+,;=%").find((char)c) != std::string_view::npos))
				return false;
	}
	// Checks the form only: up to five digits, and none at all is accepted, as in "host:".
	if (port.size() > 5)
		return false;
	for (unsigned char c : port)
		if (!std::isdigit(c))
			return false;
	return true;
}

HeadError refuse(int status, std::string message) { return {status, std::move(message)}; }

// Splits a request target into authority (absolute form only), path and
// query; the fragment is never sent by a client.
HeadError split_target(std::string_view target, RequestHead &out, std::string &authority)
{
	if (target.size() > 7 && iequals(target.substr(0, 7), "http://")) {
		std::string_view rest = target.substr(7);
		size_t slash = rest.find_first_of("/?");
		authority = std::string(rest.substr(0, slash));
		if (!valid_authority(authority))
			return refuse(400, "the request target's host is not a host name");
		target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
		if (target.front() == '?')
			return refuse(400, "the request target has a query but no path");
	}
	if (target.empty() || target.front() != '/')
		return refuse(400, "the request target is not a path");
	if (target.find('#') != std::string_view::npos)
		return refuse(400, "the request target has a fragment ('#')");
	// The split comes before decoding, so an escaped "%3F" stays part of the path. The query is
	// kept undecoded because parse_query must find '&' and '=' before it resolves escapes.
	size_t q = target.find('?');
	std::string_view raw = target.substr(0, q);
	if (q != std::string_view::npos)
		out.query = std::string(target.substr(q + 1));
	if (!decode_path(raw, out.path))
		return refuse(400, "the path has a bad percent-escape or a NUL");
	return {};
}

} // namespace

size_t head_length(std::string_view data)
{
	// The returned length counts from the start of data, skipped empty lines included, and
	// parse_request_head skips those same lines again.
	size_t pos = 0;
	bool first = true;
	while (true) {
		size_t nl = data.find('\n', pos);
		if (nl == std::string_view::npos)
			return 0;
		bool empty = nl == pos || (nl == pos + 1 && data[pos] == '\r');
		pos = nl + 1;
		// Empty lines before the request line are skipped, not an end.
		if (empty && !first)
			return pos;
		if (!empty)
			first = false;
	}
}

HeadError parse_request_head(std::string_view head, RequestHead &out)
{
	out = RequestHead{};
	std::string_view line;
	do {
		if (!next_line(head, line))
			return refuse(400, "no request line");
	} while (line.empty());

	// When there is no first space, sp2 is set to npos as well, since searching from sp1 + 1 would
	// wrap round to position 0. Exactly two spaces are accepted, so a doubled space is refused.
	size_t sp1 = line.find(' '), sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
	if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
		return refuse(400, "the request line is not METHOD TARGET HTTP/1.x");
	std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
			 version = line.substr(sp2 + 1);
	if (!is_token(method))
		return refuse(400, "the method is not a token");
	if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit((unsigned char)version[5]) ||
	    version[6] != '.' || !std::isdigit((unsigned char)version[7]))
		return refuse(400, "the request line does not end in HTTP/1.x");
	if (version[5] != '1')
		return refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
	out.method = std::string(method);
	out.minor = version[7] - '0';
	// The default for the version: HTTP/1.0 closes, later minors stay open. A Connection header
	// below can change it.
	out.keep_alive = out.minor >= 1;
	if (method != "GET" && method != "HEAD")
		return refuse(501, "only GET and HEAD are served");
	for (unsigned char c : target)
		if (c <= 0x20 || c >= 0x7f)
			return refuse(400, "the request target has a byte that is not printable ASCII");
	std::string authority;
	if (HeadError e = split_target(target, out, authority))
		return e;

	int count = 0;
	bool has_length = false;
	// Ends either at an empty line or when no further line break is found; the check after the
	// loop tells the two apart by whether line is empty.
	while (next_line(head, line) && !line.empty()) {
		if (++count > max_headers)
			return refuse(431, "more than " + std::to_string(max_headers) + " header lines");
		if (line.front() == ' ' || line.front() == '\t')
			return refuse(400, "a header line continues the one before (obsolete folding)");
		size_t colon = line.find(':');
		if (colon == std::string_view::npos)
			return refuse(400, "a header line without ':'");
		std::string_view name = line.substr(0, colon);
		// A space before the colon, as in "Host :", is refused here too, since a space is not a
		// token character.
		if (!is_token(name))
			return refuse(400, "a header name is not a token (" + shown(name) + ")");
		std::string_view value = trim(line.substr(colon + 1));
		for (unsigned char c : value)
			if ((c < 0x20 && c != '\t') || c == 0x7f)
				return refuse(400, "the value of " + shown(name) + " has a control character");
		if (iequals(name, "Host")) {
			if (out.has_host)
				return refuse(400, "more than one Host");
			if (!valid_authority(value))
				return refuse(400, "Host is not a host name (" + shown(value) + ")");
			out.has_host = true;
			out.host = std::string(value);
		} else if (iequals(name, "Content-Length")) {
			if (value.empty() || value.size() > 15 ||
			    value.find_first_not_of("0123456789") != std::string_view::npos)
				return refuse(400, "Content-Length is not a number of bytes");
			// At most 15 digits were let through, so the value is below 10^15 and stoull can
			// neither throw nor overflow.
			uint64_t n = std::stoull(std::string(value));
			// has_length is needed because 0 is a valid length: "0" followed by "5" must count as
			// a conflict. Repeating the same number is accepted.
			if (has_length && n != out.content_length)
				return refuse(400, "two different Content-Length");
			has_length = true;
			out.content_length = n;
		} else if (iequals(name, "Transfer-Encoding")) {
			return refuse(501, "request bodies in a Transfer-Encoding are not accepted");
		} else if (iequals(name, "Connection")) {
			// The value is a comma-separated list, and options other than these two are ignored.
			// From HTTP/1.1 on, "keep-alive" changes nothing, so it cannot undo a "close".
			std::string_view rest = value;
			while (!rest.empty()) {
				size_t comma = rest.find(',');
				std::string_view opt = trim(rest.substr(0, comma));
				if (iequals(opt, "close"))
					out.keep_alive = false;
				else if (iequals(opt, "keep-alive") && out.minor == 0)
					out.keep_alive = true;
				rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
			}
		}
	}
	if (!line.empty())
		return refuse(400, "the head does not end in an empty line");
	if (!head.empty())
		return refuse(400, "bytes after the head's empty line");
	// The absolute form's authority is the request's host, whatever Host says.
	if (!authority.empty()) {
		out.has_host = true;
		out.host = authority;
	}
	// Comes after the authority has been taken over, so an absolute target meets this demand
	// without a Host line.
	if (out.minor >= 1 && !out.has_host)
		return refuse(400, "an HTTP/1.1 request needs a Host");
	return {};
}

bool decode_path(std::string_view raw, std::string &out)
{
	// '+' stays a plus sign in a path; only parse_query reads it as a space.
	return decode(raw, false, out) && out.find('\0') == std::string::npos;
}

std::string parse_query(std::string_view query, std::map<std::string, std::string> &out)
{
	out.clear();
	if (query.empty())
		return {};
	size_t start = 0;
	// The test is <= so that a trailing '&' is noticed: for "a=1&" start becomes 4, the size, and
	// one more round finds an empty piece. After a last piece without '&', start is size + 1 and
	// the loop ends.
	while (start <= query.size()) {
		size_t amp = query.find('&', start);
		std::string_view piece =
			query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
		start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
		if (piece.empty())
			return "an empty parameter (two '&' together, or one at an end)";
		// Only the first '=' separates, so "a=b=c" gives "a" the value "b=c". The name is decoded
		// before the test for a missing '=', so that the message can quote it.
		size_t eq = piece.find('=');
		std::string key, value;
		if (!decode(piece.substr(0, eq), true, key))
			return "a bad percent-escape in the parameter name " + shown(piece.substr(0, eq));
		if (key.empty())
			return "a parameter without a name";
		if (has_control(key))
			return "a control character in a parameter name";
		if (eq == std::string_view::npos)
			return shown(key) + " has no value (no '=')";
		if (!decode(piece.substr(eq + 1), true, value))
			return "a bad percent-escape in the value of " + shown(key);
		if (has_control(value))
			return "a control character in the value of " + shown(key);
		// Compares decoded names, so "a=1&%61=2" is a repeat. Without this check emplace would
		// silently keep the first value.
		if (out.count(key))
			return shown(key) + " is given more than once";
		out.emplace(std::move(key), std::move(value));
	}
	return {};
}

bool host_allowed(std::string_view host, const std::vector<std::string> &names)
{
	std::string_view name = host;
	if (!name.empty() && name.front() == '[') {
		size_t close = name.find(']');
		if (close == std::string_view::npos)
			return false;
		name = name.substr(1, close - 1);
		// inet_pton takes no zone, so "[fe80::1%eth0]" is tested as "fe80::1". A bracketed host is
		// settled here and never compared with names.
		std::string addr(name.substr(0, name.find('%'))); // a zone after '%'
		in6_addr a6;
		return inet_pton(AF_INET6, addr.c_str(), &a6) == 1;
	}
	if (size_t colon = name.rfind(':'); colon != std::string_view::npos)
		name = name.substr(0, colon);
	// One final dot, the fully qualified form, is dropped, so "localhost." matches like
	// "localhost".
	if (!name.empty() && name.back() == '.')
		name.remove_suffix(1);
	in_addr a4;
	if (inet_pton(AF_INET, std::string(name).c_str(), &a4) == 1)
		return true;
	// ".localhost" has 10 characters; asking for more than 10 demands a label before it and keeps
	// the substr offset from wrapping.
	if (iequals(name, "localhost") ||
	    (name.size() > 10 && iequals(name.substr(name.size() - 10), ".localhost")))
		return true;
	for (const std::string &n : names)
		if (n == "*" || iequals(name, n))
			return true;
	return false;
}

std::string shown(std::string_view text)
{
	std::string out = "'";
	for (size_t i = 0; i < text.size(); ++i) {
		// The opening quote counts, so 39 plain characters appear whole and a 40th brings the
		// dots. An escape adds four characters at once and may overshoot the limit a little.
		if (out.size() >= 40) {
			out += "...";
			break;
		}
		unsigned char c = (unsigned char)text[i];
		// Backslash and quote are escaped too, so the quoted text cannot seem to end early or
		// imitate an escape.
		if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
			out += (char)c;
		} else {
			static const char digits[] = "0123456789abcdef";
			out += "\\x";
			out += digits[c >> 4];
			out += digits[c & 15];
		}
	}
	return out + "'";
}

} // namespace serve
