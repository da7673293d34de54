/*
 * Turns MAC addresses from text into one form or into bytes, and back. canonical_mac is lenient
 * and pads short fields, parse_mac takes a single strict form, and is_private_mac tests the
 * listing's form in place before falling back on canonical_mac. Nothing is kept between calls.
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
		// Reads up to three digits so that a third one is seen and refused below; a lone "a" gives
		// 10 and is written "0A".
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
		// Written as it goes: after a false return, out may hold the fields before the bad one.
		out[f] = static_cast<uint8_t>(hi * 16 + lo);
		i += 2;
	}
	return i == s.size();
}

bool is_private_mac(std::string_view mac)
{
	// The listing's form needs no copy: the second character is the first
	// byte's low digit.
	bool listed = mac.size() == 17;
	for (size_t i = 0; listed && i < 17; i++)
		listed = i % 3 == 2 ? mac[i] == ':' : hex_value(mac[i]) >= 0;
	// "DA" ends in 1010, whose low bits 10 pass; "01" is a group address and fails.
	if (listed)
		return (hex_value(mac[1]) & 3) == 2;
	auto c = canonical_mac(mac);
	return c && (hex_value((*c)[1]) & 3) == 2;
}

std::string format_mac(const uint8_t mac[6])
{
	char buf[18];
	std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
		      mac[3], mac[4], mac[5]);
	return buf;
}

} // namespace qv
