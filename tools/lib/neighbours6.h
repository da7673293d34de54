// The IPv6 addresses of LAN hosts, keyed by MAC, from the gateway's IPv6
// neighbour table: read from the kernel through rtnetlink (netlink6.h), or
// from the text `ip -6 neigh show` prints (a saved table, a test's fixture,
// the simulator's export).
//
// Neither /etc/ethers nor dnsmasq's lease file pairs an IPv6 address with a
// MAC (DHCPv6 leases are keyed by the client's DUID), so this table is the
// one source. A host chooses its own addresses and can make the gateway hold
// as many neighbour entries as it likes: what is kept is bounded per host and
// in all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

// The most addresses shown for one host: globals and ULAs first.
constexpr size_t max_ipv6_per_host = 8;
// The most entries taken from one table (a gateway's default limit is 1024;
// one tuned for thousands of hosts may allow more); the rest are left out.
constexpr size_t max_ipv6_entries = 65536;
// The interface whose entries are LAN hosts.
constexpr const char *lan_bridge = "br-lan";

using Ipv6Bytes = std::array<uint8_t, 16>;
using MacBytes = std::array<uint8_t, 6>;

// An address a host can use as its own: not multicast, unspecified,
// loopback or IPv4-mapped.
bool host_ipv6(const Ipv6Bytes &addr);
// A MAC a neighbour entry can name a host by: not all zero, not a group.
bool host_mac(const MacBytes &mac);

// Neighbour states, as the kernel numbers them (NUD_*): only these let an
// entry count; FAILED, INCOMPLETE, NOARP and NONE do not.
bool usable_nud_state(uint16_t state);

class Ipv6Table {
public:
	// Takes one entry when both addresses name a host; returns false once
	// the table holds max_ipv6_entries (the entry is then left out).
	bool add(const MacBytes &mac, const Ipv6Bytes &addr);
	// Sorts, removes repeats, keeps max_ipv6_per_host addresses a MAC and
	// writes them as text. Needed once, after the last add.
	void finish();

	// A host's addresses, for a MAC in the listing's form (uppercase, ':');
	// nullptr when it has none.
	const std::vector<std::string> *find_listed(std::string_view mac) const;
	size_t hosts() const { return by_mac_.size(); }
	// fn(mac, addresses) for every host, MACs in the listing's form.
	template <typename F> void each(F fn) const
	{
		for (const auto &[mac, addresses] : by_mac_)
			fn(std::string_view(mac), addresses);
	}
	size_t entries() const { return entries_.size(); }
	// Entries left out because the table was full.
	size_t dropped() const { return dropped_; }

private:
	struct Entry {
		MacBytes mac;
		Ipv6Bytes addr;
	};
	struct Hash {
		using is_transparent = void;
		size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
	};
	std::vector<Entry> entries_;
	size_t dropped_ = 0;
	std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> by_mac_;
};

// The lines of `ip -6 neigh show` ("ADDR dev IF lladdr MAC [router] STATE"),
// of the whole table or of one device (no "dev" then): entries of another
// device than bridge, without a link-layer address, or in no usable state
// are left out, as are lines that do not parse. Adds to table; the caller
// finishes it.
void parse_ip_neigh(std::string_view text, std::string_view bridge, Ipv6Table &table);

} // namespace qv
