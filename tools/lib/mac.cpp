/*
 * Converts MAC addresses between text and bytes: canonical_mac takes looser spellings, parse_mac
 * only the strict one, and format_mac prints lowercase, so its result must go through
 * canonical_mac before it can serve as an uppercase key.
 */
#include "mac.h"

#include <cstdio>

#include "hex.h"

namespace qv {

std::optional<std::string> canonical_mac(std::string_view text)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string out;
	size_t i = 0;
	char sep = 0;
	for (int field = 0; field < 6; field++) {
		if (field > 0) {
			if (i == text.size() || (text[i] != ':' && text[i] != '-') ||
			    (sep && text[i] != sep))
				return std::nullopt;
			sep = text[i++];
			out += ':';
		}
		unsigned v = 0;
		size_t start = i;
		// Up to three digits are read so that a third can be refused below; past that check v fits
		// a byte and both indexes into digits stay in bounds. A lone "a" gives v = 10 and is
		// written "0A".
		while (i < text.size() && i - start < 3) {
			int d = hex_value(text[i]);
			if (d < 0)
				break;
			v = v * 16 + d;
			i++;
		}
		if (i == start || i - start > 2)
			return std::nullopt;
		out += digits[v >> 4];
		out += digits[v & 15];
	}
	if (i != text.size())
		return std::nullopt;
	return out;
}

bool parse_mac(std::string_view s, uint8_t out[6])
{
	size_t i = 0;
	for (int f = 0; f < 6; f++) {
		if (f && (i >= s.size() || s[i++] != ':'))
			return false;
		int hi = i < s.size() ? hex_value(s[i]) : -1;
		int lo = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
		if (hi < 0 || lo < 0)
			return false;
		out[f] = static_cast<uint8_t>(hi * 16 + lo);
		i += 2;
	}
	return i == s.size();
}

std::string format_mac(const uint8_t mac[6])
{
	char buf[18];
	std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
		      mac[3], mac[4], mac[5]);
	return buf;
}

} // namespace qv
