// What the delete command should make of a text, read by the rules of the
// command directly rather than through a scanf: six hexadecimal fields of one
// or two digits joined by colons, white space allowed before a field, nothing
// before a colon, anything after the sixth field.
//
// Three corners follow the kernel's conversion rules and are not decided by
// the command's own: the byte 0xA0 where white space may be skipped, a field
// that begins with "0x" or "0X", and a sixth field with a run of more than
// eight digits. A text that reaches one of them parses as `open`.
#pragma once

#include <array>
#include <cstdint>

#include "hex.h"

namespace qvfuzz {

struct DeleteParse {
	enum Result { mac, not_mac, open } result;
	std::array<uint8_t, 6> address{};
};

inline int hex_digit(unsigned char c) { return qv::hex_value(char(c)); }

// text: the bytes written, ended by a NUL.
inline DeleteParse parse_delete(const unsigned char *text)
{
	DeleteParse r{DeleteParse::mac, {}};
	const unsigned char *p = text;

	for (int f = 0; f < 6; f++) {
		if (f > 0 && *p++ != ':')
			return {DeleteParse::not_mac, {}};
		for (;; p++) {
			if (*p == 0xa0)
				return {DeleteParse::open, {}};
			if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\v' && *p != '\f' &&
			    *p != '\r')
				break;
		}
		if (hex_digit(*p) < 0)
			return {DeleteParse::not_mac, {}};
		if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
			return {DeleteParse::open, {}};
		int run = 0;
		while (hex_digit(p[run]) >= 0)
			run++;
		if (f == 5 && run > 8)
			return {DeleteParse::open, {}};
		int value = hex_digit(p[0]);
		if (run >= 2)
			value = value * 16 + hex_digit(p[1]);
		r.address[f] = static_cast<uint8_t>(value);
		p += run >= 2 ? 2 : 1;
	}
	return r;
}

} // namespace qvfuzz
