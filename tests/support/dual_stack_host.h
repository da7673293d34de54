// A host of the tools as the IPv6 tests need it: an IPv4 address, some
// bytes, and the IPv6 addresses given (nothing: no neighbour table read).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hosts.h"

namespace qvtest {

inline qv::Host dual_stack_host(const char *mac, std::optional<std::vector<std::string>> ipv6)
{
	qv::Host h;
	h.row.mac = mac;
	h.row.ifname = "br-lan";
	h.row.rx_bytes = 1234;
	h.ipv4 = "192.168.1.10";
	h.ipv6 = std::move(ipv6);
	return h;
}

} // namespace qvtest
