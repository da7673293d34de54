// The query string and the path as a client may send them: any bytes. A
// query that parses holds no control character, and says the same again
// when its pairs are encoded anew; one that does not is refused with a
// message of printable ASCII. A path that decodes holds no NUL.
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

std::string encode(const std::string &s)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string out;
	for (unsigned char c : s) {
		out += '%';
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text((const char *)data, size);
	std::map<std::string, std::string> q;
	std::string e = serve::parse_query(text, q);
	if (!e.empty()) {
		for (unsigned char c : e)
			check(c >= 0x20 && c < 0x7f);
	} else {
		std::string again;
		for (const auto &[k, v] : q) {
			check(!k.empty());
			for (unsigned char c : k + v)
				check(c >= 0x20 && c != 0x7f);
			again += (again.empty() ? "" : "&") + encode(k) + "=" + encode(v);
		}
		std::map<std::string, std::string> back;
		check(serve::parse_query(again, back).empty());
		check(back == q);
	}
	std::string path;
	if (serve::decode_path(text, path))
		check(path.find('\0') == std::string::npos && path.size() <= size);
	return 0;
}
