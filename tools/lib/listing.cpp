// The listing parser: strict, since a table built from a line it misread
// would be wrong without anyone noticing.
#include "listing.h"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include "hex.h"
#include "proc/listing_format.h"
#include "sanitise.h"

namespace qv {

const std::string_view listing_header = QUORVANE_LISTING_HEADER;

ListingError::ListingError(int line, const std::string &what)
    : std::runtime_error("line " + std::to_string(line) + " of the listing: " + what), line_(line)
{
}

namespace {

constexpr size_t columns = 12;

// By byte: 1 for an uppercase hexadecimal digit, 2 for a colon. One load
// a byte rather than two ranges: every line begins with 17 of them.
constexpr auto mac_bytes = [] {
	std::array<uint8_t, 256> t{};
	for (int c = '0'; c <= '9'; c++)
		t[c] = 1;
	for (int c = 'A'; c <= 'F'; c++)
		t[c] = 1;
	t[':'] = 2;
	return t;
}();

bool is_mac(std::string_view w)
{
	if (w.size() != 17)
		return false;
	unsigned ok = 1;
	for (size_t i = 0; i < 17; i += 3) {
		ok &= mac_bytes[uint8_t(w[i])] & mac_bytes[uint8_t(w[i + 1])];
		if (i < 15)
			ok &= mac_bytes[uint8_t(w[i + 2])] >> 1;
	}
	return ok != 0;
}

template <typename T> bool number(std::string_view w, T &out)
{
	// The module prints plain decimals: no sign but a minus, no leading
	// zero, no "-0". Digits are taken by hand: from_chars costs several times more,
	// and a slow gateway parses thousands of lines.
	bool neg = std::is_signed_v<T> && !w.empty() && w[0] == '-';
	size_t i = neg;
	size_t digits = w.size() - i;
	if (digits == 0 || digits > 20 || (w[i] == '0' && (digits > 1 || neg))) // nor "-0"
		return false;
	uint64_t v = 0;
	for (; i < w.size(); i++) {
		unsigned d = unsigned(w[i] - '0');
		if (d > 9)
			return false;
		if (digits < 20)
			v = v * 10 + d;
		else if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, d, &v))
			return false;
	}
	if constexpr (std::is_signed_v<T>) {
		uint64_t limit = uint64_t(std::numeric_limits<T>::max()) + neg;
		if (v > limit)
			return false;
		out = neg ? T(0 - v) : T(v);
	} else {
		if (v > std::numeric_limits<T>::max())
			return false;
		out = T(v);
	}
	return true;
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

// One host line in one pass, as the module writes it: false at anything
// unusual, which the careful path below then accepts or names. The line is
// followed by its line feed, which no loop over blanks or digits passes,
// so they need not look for its end.
bool fast_line(std::string_view line, ListingRow &r)
{
	const char *p = line.data(), *end = p + line.size();
	if (line.size() < 17 + 2 * 12 + 11 || !is_mac(line.substr(0, 17)) || p[17] != ' ')
		return false;
	r.mac.assign(p, 17);
	p += 17;
	auto blanks = [&] {
		const char *s = p;
		while (*p == ' ')
			p++;
		return p > s;
	};
	blanks();
	const char *name = p;
	while (p < end && *p != ' ')
		p++;
	if (p == name)
		return false;
	r.ifname = sanitise(std::string_view(name, size_t(p - name)), max_ifname_chars);
	// Ten decimals of at most 19 digits (so no overflow in 64 bits), the
	// first two may be negative.
	uint64_t v[10];
	bool neg[2] = {false, false};
	for (int i = 0; i < 10; i++) {
		if (!blanks())
			return false;
		if (i < 2 && p < end && *p == '-') {
			neg[i] = true;
			p++;
		}
		const char *s = p;
		// 32-bit arithmetic for the first nine digits (most values have
		// fewer): the gateway's CPU has 32-bit registers.
		uint32_t low = 0;
		while (p - s < 9 && unsigned(*p - '0') <= 9)
			low = low * 10 + unsigned(*p++ - '0');
		uint64_t x = low;
		while (unsigned(*p - '0') <= 9)
			x = x * 10 + unsigned(*p++ - '0');
		size_t digits = size_t(p - s);
		bool minus = i < 2 && neg[i];
		if (digits == 0 || digits > 19 || (*s == '0' && (digits > 1 || minus)) ||
		    (p < end && *p != ' '))
			return false;
		v[i] = x;
	}
	blanks();
	if (p != end)
		return false;
	auto i32 = [](uint64_t x, bool minus, int32_t &out) {
		if (x > uint64_t(INT32_MAX) + minus)
			return false;
		out = minus ? int32_t(0 - x) : int32_t(x);
		return true;
	};
	auto u32 = [](uint64_t x, uint32_t &out) {
		if (x > UINT32_MAX)
			return false;
		out = uint32_t(x);
		return true;
	};
	r.online_timer = v[2];
	r.rx_bytes = v[4];
	r.tx_bytes = v[5];
	return i32(v[0], neg[0], r.is_ap) && i32(v[1], neg[1], r.assoc) &&
	       u32(v[3], r.ageing_timer) && u32(v[6], r.rx_rate) && u32(v[7], r.tx_rate) &&
	       u32(v[8], r.max_rx_rate) && u32(v[9], r.max_tx_rate);
}

[[noreturn]] void bad(int n, std::string_view line, const std::string &why)
{
	throw ListingError(n, why + ": '" + sanitise(line, 120) + "'");
}

// The module lists each MAC once: a MAC on two lines is a listing made or
// damaged by hand, whose host would be booked twice. Found with a table of
// the MACs as numbers, open addressing, twice as many slots as lines: the
// first line whose MAC an earlier line has is the one named.
void refuse_repeated_macs(const std::vector<ListingRow> &rows)
{
	auto number = [](const std::string &mac) {
		uint64_t v = 0;
		for (size_t i = 0; i < 17; i += 3)
			v = v << 8 | (uint64_t)(hex_value(mac[i]) << 4 | hex_value(mac[i + 1]));
		return v;
	};
	size_t slots = 16;
	while (slots < 2 * rows.size())
		slots *= 2;
	// a MAC is 48 bits: the line's index in the upper 16 would not do, so
	// two arrays; 0 in `lines` marks a free slot (lines are counted from 1)
	std::vector<uint64_t> macs(slots);
	std::vector<uint32_t> lines(slots);
	for (size_t i = 0; i < rows.size(); ++i) {
		uint64_t m = number(rows[i].mac);
		size_t at = size_t((m * 0x9E3779B97F4A7C15ull) >> 32) & (slots - 1);
		while (lines[at] && macs[at] != m)
			at = (at + 1) & (slots - 1);
		if (lines[at])
			throw ListingError((int)i + 2, rows[i].mac + " is listed twice (also on line " +
							      std::to_string(lines[at] + 1) + ")");
		macs[at] = m;
		lines[at] = uint32_t(i + 1);
	}
}

} // namespace

void parse_listing(std::string_view text, std::vector<ListingRow> &rows)
{
	// Rows [0, used) are this text's; those past it are kept for their
	// strings' buffers, which the next lines are written into.
	size_t used = 0;
	auto next = [&]() -> ListingRow & {
		if (used == rows.size())
			rows.emplace_back();
		return rows[used++];
	};
	size_t eol = text.find('\n');
	std::string_view header = text.substr(0, eol);
	if (header != listing_header.substr(0, listing_header.size() - 1) &&
	    header != listing_header.substr(0, listing_header.size() - 3))
		bad(1, header, "not the listing's header line");
	if (eol == std::string_view::npos) {
		rows.clear();
		return;
	}
	rows.reserve(text.size() / 70);
	size_t at = eol + 1;
	for (int n = 2; at < text.size(); n++) {
		eol = text.find('\n', at);
		if (eol == std::string_view::npos)
			bad(n, text.substr(at), "the line has no line feed");
		std::string_view line = text.substr(at, eol - at);
		at = eol + 1;
		if (fast_line(line, next()))
			continue;
		used--;
		std::string_view w[columns];
		size_t got = split(line, w);
		if (got != columns)
			bad(n, line,
			    got > columns ? "more than 12 values" : std::to_string(got) + " values, not 12");
		if (!is_mac(w[0]))
			bad(n, line, "not a MAC address in the first column");
		ListingRow r;
		r.mac = w[0];
		r.ifname = sanitise(w[1], max_ifname_chars);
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
		next() = std::move(r);
	}
	rows.resize(used);
	refuse_repeated_macs(rows);
}

std::vector<ListingRow> parse_listing(std::string_view text)
{
	std::vector<ListingRow> rows;
	parse_listing(text, rows);
	return rows;
}

} // namespace qv
