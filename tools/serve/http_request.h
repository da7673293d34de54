// What a client sends, read without a socket: the request head, the query
// string and the Host it names. Everything here treats its input as hostile:
// each refusal says what is wrong, and nothing that passes carries a control
// character or an escape that does not decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace serve {

struct RequestHead {
	std::string method;
	int minor = 1; // HTTP/1.minor
	std::string path; // decoded, begins with '/'
	std::string query; // as sent, after '?'
	bool has_host = false;
	std::string host; // the Host header, or the authority of an absolute target
	bool keep_alive = true;
	uint64_t content_length = 0;
};

// A refusal: an HTTP status and what is wrong, for the client to read.
struct HeadError {
	int status = 0; // 0: none
	std::string message;
	explicit operator bool() const { return status != 0; }
};

// The length of the head at the start of data, up to and including its
// empty line (CRLF or a bare LF), or 0 while that line has not come.
size_t head_length(std::string_view data);

// Parses a complete head as head_length delimits it. Methods other than GET
// and HEAD are refused (501) once the request line is read: the server
// closes such connections without reading their bodies.
HeadError parse_request_head(std::string_view head, RequestHead &out);

// key=value pairs joined by '&', with percent-escapes and '+' for a space.
// Returns what is wrong (a parameter without '=', a bad escape, a control
// character, a repeated name), or an empty text.
std::string parse_query(std::string_view query, std::map<std::string, std::string> &out);

// Percent-decodes a path; false on a bad escape or a decoded NUL.
bool decode_path(std::string_view raw, std::string &out);

// Whether a Host value (as parse_request_head accepts it) names this server:
// an IP address literal, "localhost" or a name under it, or one of names
// (compared without case; "*" takes any). Host names that are none of these
// are refused because a page elsewhere can point such a name at this
// server's address (DNS rebinding) and read its answers.
bool host_allowed(std::string_view host, const std::vector<std::string> &names);

// text for an error message: printable ASCII kept, other bytes as \xHH, cut
// at 40 characters.
std::string shown(std::string_view text);

} // namespace serve
