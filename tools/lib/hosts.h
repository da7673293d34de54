// A LAN host as the tools show it: its line of the listing with the name and
// IPv4 address the name sources know for its MAC, and the IPv6 addresses the
// neighbour table gives for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listing.h"
#include "names.h"
#include "neighbours6.h"

namespace qv {

struct Host {
	ListingRow row;
	std::optional<std::string> name; // sanitised
	std::optional<std::string> ipv4;
	// Nothing when no IPv6 neighbour table was read (then every output is
	// as without IPv6); else the host's addresses, perhaps none.
	std::optional<std::vector<std::string>> ipv6;

	uint64_t rate() const { return uint64_t(row.rx_rate) + row.tx_rate; }
	uint64_t bytes() const { return row.rx_bytes + row.tx_bytes; }
	uint64_t idle_seconds() const { return uint64_t(row.ageing_timer) * 2; }
};

std::vector<Host> join_names(std::vector<ListingRow> rows, const HostNames &names,
			     const Ipv6Table *ipv6 = nullptr);

// What a table can be sorted by. Numbers sort largest first, text in
// ascending order; every order ends in the MAC so that it is total.
enum class SortField {
	rate, // current down + up, then total bytes: the default
	down,
	up,
	peak_down,
	peak_up,
	downloaded,
	uploaded,
	total,
	online,
	idle,
	name,
	ipv4,
	mac,
};

struct SortName {
	const char *name;
	SortField field;
};
// Every field by the name --sort takes, in the order "s" in top cycles them.
extern const std::vector<SortName> sort_names;

std::optional<SortField> parse_sort_field(std::string_view name);
const char *sort_field_name(SortField field);

void sort_hosts(std::vector<Host> &hosts, SortField field, bool reverse);

// The order sort_hosts gives: negative when a comes first, 0 when equal.
int compare_hosts(const Host &a, const Host &b, SortField field);

// The LAN's totals.
struct Totals {
	size_t hosts = 0;
	uint64_t rx_rate = 0, tx_rate = 0, rx_bytes = 0, tx_bytes = 0;
};
Totals totals(const std::vector<Host> &hosts);

} // namespace qv
