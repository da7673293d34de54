// The listing parser: strict, since a table built from a line it misread
// would be wrong without anyone noticing.
#include "listing.h"

#include <charconv>
#include <limits>

#include "sanitise.h"

namespace qv {

const std::string_view listing_header = "mac:  ifname  is_ap  assoc  online_timer  ageing_timer  "
					"rx_bytes  tx_bytes  rx_rate  tx_rate  max_rx_rate  "
					"max_tx_rate  \n";

ListingError::ListingError(int line, const std::string &what)
    : std::runtime_error("line " + std::to_string(line) + " of the listing: " + what), line_(line)
{
}

namespace {

constexpr size_t columns = 12;

bool is_hex_upper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool is_mac(std::string_view w)
{
	if (w.size() != 17)
		return false;
	for (size_t i = 0; i < 17; i++)
		if (i % 3 == 2 ? w[i] != ':' : !is_hex_upper(w[i]))
			return false;
	return true;
}

template <typename T> bool number(std::string_view w, T &out)
{
	// The module prints plain decimals: no sign but a minus, no leading zero.
	size_t digits = !w.empty() && w[0] == '-';
	if (w.size() == digits || (w.size() > digits + 1 && w[digits] == '0'))
		return false;
	auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
	return ec == std::errc() && end == w.data() + w.size();
}

// Splits on blanks (the module writes two after every value); a tab or any
// other byte is part of a word and fails the checks that follow.
size_t split(std::string_view line, std::string_view *w)
{
	size_t n = 0, i = 0;
	while (i < line.size()) {
		while (i < line.size() && line[i] == ' ')
			i++;
		if (i == line.size())
			break;
		size_t start = i;
		while (i < line.size() && line[i] != ' ')
			i++;
		if (n == columns)
			return columns + 1;
		w[n++] = line.substr(start, i - start);
	}
	return n;
}

[[noreturn]] void bad(int n, std::string_view line, const std::string &why)
{
	throw ListingError(n, why + ": '" + sanitise(line, 120) + "'");
}

} // namespace

std::vector<ListingRow> parse_listing(std::string_view text)
{
	std::vector<ListingRow> rows;
	size_t eol = text.find('\n');
	std::string_view header = text.substr(0, eol);
	if (header != listing_header.substr(0, listing_header.size() - 1) &&
	    header != listing_header.substr(0, listing_header.size() - 3))
		bad(1, header, "not the listing's header line");
	if (eol == std::string_view::npos)
		return rows;
	rows.reserve(text.size() / 70);
	size_t at = eol + 1;
	for (int n = 2; at < text.size(); n++) {
		eol = text.find('\n', at);
		if (eol == std::string_view::npos)
			bad(n, text.substr(at), "the line has no line feed");
		std::string_view line = text.substr(at, eol - at);
		at = eol + 1;
		std::string_view w[columns];
		size_t got = split(line, w);
		if (got != columns)
			bad(n, line,
			    got > columns ? "more than 12 values" : std::to_string(got) + " values, not 12");
		if (!is_mac(w[0]))
			bad(n, line, "not a MAC address in the first column");
		ListingRow r;
		r.mac = w[0];
		r.ifname = w[1];
		static const char *const names[columns] = {
			"mac",	    "ifname",	"is_ap",   "assoc",   "online_timer", "ageing_timer",
			"rx_bytes", "tx_bytes", "rx_rate", "tx_rate", "max_rx_rate",  "max_tx_rate"};
		int failed = !number(w[2], r.is_ap)	       ? 2
			     : !number(w[3], r.assoc)	       ? 3
			     : !number(w[4], r.online_timer)   ? 4
			     : !number(w[5], r.ageing_timer)   ? 5
			     : !number(w[6], r.rx_bytes)       ? 6
			     : !number(w[7], r.tx_bytes)       ? 7
			     : !number(w[8], r.rx_rate)	       ? 8
			     : !number(w[9], r.tx_rate)	       ? 9
			     : !number(w[10], r.max_rx_rate) ? 10
			     : !number(w[11], r.max_tx_rate) ? 11
							     : 0;
		if (failed)
			bad(n, line,
			    std::string(names[failed]) + " '" + sanitise(w[failed], 24) +
				    "' is not a number in its range");
		rows.push_back(std::move(r));
	}
	return rows;
}

} // namespace qv
