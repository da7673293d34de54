// One name file's parser on any text: every name it keeps may be shown and
// stands for bytes of the text (whole, or cut with a mark), every address is
// a dotted quad as the C library reads and writes it, every host is found
// again by its MAC in another case and separator, and the names go through
// CSV and back.
#pragma once

#include <arpa/inet.h>
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz/shown_text.h"
#include "hosts.h"
#include "names.h"

namespace qvfuzz {

inline int fuzz_name_file(const uint8_t *data, size_t size,
			  void (qv::HostNames::*add)(std::string_view))
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	qv::HostNames names;
	(names.*add)(text);
	std::vector<qv::Host> hosts;
	names.each([&](std::string_view mac, const qv::HostNaming &n) {
		if (!n.name && !n.ipv4)
			fail("a host with nothing known", mac);
		if (n.name) {
			if (check_shown(*n.name) > qv::max_name_chars)
				fail("a name longer than its cap", *n.name);
			std::string raw = unescape(*n.name);
			if (text.find(raw) == std::string_view::npos) {
				std::string kept = n.name->back() == '~'
							   ? unescape(n.name->substr(0, n.name->size() - 1))
							   : raw;
				if (kept == raw || text.find(kept) == std::string_view::npos)
					fail("a name that is not in the text", *n.name);
			}
		}
		if (n.ipv4) {
			in_addr a;
			char back[INET_ADDRSTRLEN];
			if (inet_pton(AF_INET, n.ipv4->c_str(), &a) != 1 ||
			    !inet_ntop(AF_INET, &a, back, sizeof back) || *n.ipv4 != back)
				fail("an address that is no dotted quad", *n.ipv4);
		}
		std::string other(mac);
		for (char &c : other)
			c = c == ':' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
		if (names.find(other) != &n || names.find_listed(mac) != &n)
			fail("a host not found by its MAC", mac);
		qv::Host h;
		h.row.mac = std::string(mac);
		h.name = n.name;
		h.ipv4 = n.ipv4;
		hosts.push_back(std::move(h));
	});
	check_outputs(hosts);
	return 0;
}

} // namespace qvfuzz
