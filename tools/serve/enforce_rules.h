// The nftables table that puts quota actions into effect: one table of
// quorvane's own in the bridge family, whose input hook sees the frames of
// LAN hosts to the gateway (the routed upload) and whose output hook sees
// the gateway's frames to them (the routed download), each with its
// Ethernet header, so a host is held by its MAC in both directions, over
// IPv4 and IPv6 alike. Frames bridged between two LAN hosts pass neither
// hook. A held host still reaches the gateway's own addresses (DHCP, DNS,
// the page): only traffic through the gateway is throttled or dropped.
#pragma once

#include <string>
#include <vector>

#include "quotas.h"

namespace serve {

// The table's family and name.
extern const char *const enforce_table;

// An action in force on a host.
struct Enforcement {
	std::string mac; // canonical: uppercase, ':'
	Action action;
	bool operator==(const Enforcement &) const = default;
};

// The gateway's own addresses, as text.
struct LocalAddresses {
	std::vector<std::string> v4, v6;
	bool operator==(const LocalAddresses &) const = default;
};

// Every address of every interface of this machine, sorted.
LocalAddresses local_addresses();

// The nft script that replaces the table (whatever it held, or none) with
// one holding `held` (by MAC, each once) in a single transaction. The same
// arguments give the same text.
std::string nft_ruleset(const std::vector<Enforcement> &held, const LocalAddresses &local);

// The nft script that removes the table, whether or not there is one.
std::string nft_clear();

} // namespace serve
