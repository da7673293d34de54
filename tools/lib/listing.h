// The host listing of /proc/quorvane read back into numbers: one header
// line, then one line of twelve blank-separated values per host.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct ListingRow {
	std::string mac; // as listed: uppercase hexadecimal, colon-separated
	std::string ifname; // sanitised: any byte but a blank may be listed
	int32_t is_ap = 0;
	int32_t assoc = 0;
	uint64_t online_timer = 0; // seconds
	uint32_t ageing_timer = 0; // 2-second periods without a frame from the host
	uint64_t rx_bytes = 0;     // towards the host (its download)
	uint64_t tx_bytes = 0;     // from the host (its upload)
	uint32_t rx_rate = 0;      // bytes per second over the last period
	uint32_t tx_rate = 0;
	uint32_t max_rx_rate = 0;
	uint32_t max_tx_rate = 0;
};

// A text that is not a listing. line() is the 1-based line of the text
// (1 is the header), and what() names it: "line 3 of the listing: ...".
class ListingError : public std::runtime_error {
public:
	ListingError(int line, const std::string &what);
	int line() const { return line_; }

private:
	int line_;
};

// Parses a whole listing. Every line must be a host line exactly as the
// module writes it: a MAC address of six two-digit uppercase fields, an
// interface name and ten decimal numbers within their fields' ranges, and
// no MAC on two lines. Throws ListingError at the first line that is not.
std::vector<ListingRow> parse_listing(std::string_view text);
// The same into rows, whose elements' strings are written over, so that a
// reader that parses again and again (serve) keeps their buffers rather
// than allocating a MAC's at every line. After a ListingError rows holds
// rows of no use but its buffers.
void parse_listing(std::string_view text, std::vector<ListingRow> &rows);

// The most of a listing the tools read: 8192 hosts (the module's default
// cap) take at most 1.5 MiB with every value at its widest, about 0.7 MiB as
// they usually are; 16 MiB leaves room for a table with the cap raised.
constexpr size_t listing_max_bytes = size_t(16) << 20;

// The longest interface name kept, in characters after escaping: a kernel's
// name has at most 15 bytes, so 60 characters when every byte is escaped.
constexpr size_t max_ifname_chars = 64;

// The header line the module writes, line feed included.
extern const std::string_view listing_header;

} // namespace qv
