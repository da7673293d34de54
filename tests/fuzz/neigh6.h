// What any IPv6 neighbour table holds once finished, whatever it was read
// from: at most the cap of addresses a host, each one the C library writes
// for a host's unicast address, not repeated, globals before link-local,
// plain text that every output can take as it is.
#pragma once

#include <arpa/inet.h>
#include <set>
#include <string>

#include "fuzz/shown_text.h"
#include "mac.h"
#include "neighbours6.h"
#include "sanitise.h"

namespace qvfuzz {

inline void check_ipv6_table(const qv::Ipv6Table &table)
{
	size_t total = 0;
	table.each([&](std::string_view mac, const std::vector<std::string> &addresses) {
		auto canonical = qv::canonical_mac(mac);
		if (!canonical || *canonical != mac)
			fail("a MAC not in the listing's form", mac);
		if (table.find_listed(mac) != &addresses)
			fail("a host not found by its MAC", mac);
		if (addresses.empty() || addresses.size() > qv::max_ipv6_per_host)
			fail("a host with no address or more than the cap", mac);
		total += addresses.size();
		std::set<std::string> seen;
		bool link_local_seen = false;
		for (const std::string &a : addresses) {
			qv::Ipv6Bytes b;
			char again[INET6_ADDRSTRLEN];
			if (inet_pton(AF_INET6, a.c_str(), b.data()) != 1 ||
			    !inet_ntop(AF_INET6, b.data(), again, sizeof again) || a != again)
				fail("an address not as the C library writes it", a);
			if (!qv::host_ipv6(b))
				fail("an address that is no host's", a);
			if (qv::sanitise(a, 64) != a)
				fail("an address that is not plain text", a);
			if (!seen.insert(a).second)
				fail("an address twice", a);
			bool ll = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
			if (link_local_seen && !ll)
				fail("a global address after a link-local one", a);
			link_local_seen = link_local_seen || ll;
		}
	});
	if (total > table.entries() || table.entries() > qv::max_ipv6_entries)
		fail("more addresses than entries, or entries past the cap", "");
}

} // namespace qvfuzz
