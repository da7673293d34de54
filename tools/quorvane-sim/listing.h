// The host listing of /proc/quorvane read back into numbers, for the tools
// that look at it between commands (the rate chart, the replay tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct ListingRow {
	std::string mac; // as listed: uppercase hexadecimal
	std::string ifname;
	int32_t is_ap = 0;
	int32_t assoc = 0;
	uint64_t online_timer = 0;
	uint32_t ageing_timer = 0;
	uint64_t rx_bytes = 0;
	uint64_t tx_bytes = 0;
	uint32_t rx_rate = 0;
	uint32_t tx_rate = 0;
	uint32_t max_rx_rate = 0;
	uint32_t max_tx_rate = 0;
};

// Parses a whole listing: the header line, then one line per host. Throws
// ScriptError when the text is not a listing.
std::vector<ListingRow> parse_listing(const std::string &text);

} // namespace sim
