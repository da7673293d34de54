// Checks, made apart from the tools' own code, of text the tools show and of
// the outputs it goes into: well-formed UTF-8 as the C library decodes it,
// no control or bidirectional character, nothing lost but a marked cut
// (the escapes read back to the bytes they stand for), and CSV that reads
// back to the same fields.
#pragma once

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cuchar>
#include <string>
#include <string_view>
#include <vector>

#include "export.h"
#include "support/csv_reader.h"

namespace qvfuzz {

[[noreturn]] inline void fail(const char *what, std::string_view text)
{
	std::fprintf(stderr, "%s: '", what);
	for (unsigned char c : text)
		std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
	std::fprintf(stderr, "'\n");
	std::abort();
}

// The number of characters of s, after checking that each may be shown.
inline size_t check_shown(std::string_view s)
{
	static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
	if (!utf8)
		fail("no C.UTF-8 locale", "");
	std::mbstate_t state{};
	size_t chars = 0;
	for (size_t i = 0; i < s.size(); chars++) {
		char32_t c = 0;
		size_t n = std::mbrtoc32(&c, s.data() + i, s.size() - i, &state);
		if (n == size_t(-1) || n == size_t(-2) || n == size_t(-3))
			fail("not UTF-8", s);
		if (n == 0)
			n = 1; // a NUL byte
		if (c < 0x20 || (c >= 0x7f && c < 0xa0))
			fail("a control character", s);
		if ((c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e ||
		    c == 0x200f || c == 0x061c)
			fail("a bidirectional control", s);
		i += n;
	}
	return chars;
}

inline int hex(char c)
{
	return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The bytes a shown text stands for: \xNN is the byte NN, \\ a backslash.
inline std::string unescape(std::string_view s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] != '\\') {
			out += s[i];
			continue;
		}
		if (i + 1 < s.size() && s[i + 1] == '\\') {
			out += '\\';
			i++;
		} else if (i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0) {
			out += char(hex(s[i + 2]) * 16 + hex(s[i + 3]));
			i += 3;
		} else {
			fail("a backslash that is no escape", s);
		}
	}
	return out;
}

// shown is raw as the tools show it, in at most max characters: whole, or
// cut (ending in '~') after a prefix of raw.
inline void check_shown_as(std::string_view raw, std::string_view shown, size_t max)
{
	if (check_shown(shown) > max)
		fail("longer than its cap", shown);
	if (unescape(shown) == raw)
		return;
	if (shown.empty() || shown.back() != '~')
		fail("changed but not cut", shown);
	std::string kept = unescape(shown.substr(0, shown.size() - 1));
	if (raw.substr(0, kept.size()) != kept)
		fail("cut, but not after a prefix", shown);
}

// The hosts through CSV and back: every text field as it was, a cell that
// would start a formula behind an apostrophe. (JSON holds the same strings,
// escaped by the JSON library; its layout is the unit tests' concern.)
inline void check_outputs(const std::vector<qv::Host> &hosts)
{
	auto csv = qvtest::read_csv(qv::hosts_csv(hosts));
	if (csv.size() != hosts.size() + 1)
		fail("CSV rows that do not read back", qv::hosts_csv(hosts));
	for (size_t i = 0; i < hosts.size(); i++) {
		const qv::Host &h = hosts[i];
		const auto &row = csv[i + 1];
		auto cell = [](const std::string &v) {
			return !v.empty() && std::string_view("=+-@\t\r").find(v[0]) != std::string_view::npos
				       ? "'" + v
				       : v;
		};
		if (row.size() != qv::export_fields.size() || row[0] != h.row.mac ||
		    row[1] != cell(h.name.value_or("")) || row[3] != cell(h.row.ifname))
			fail("CSV fields that differ", qv::hosts_csv({h}));
	}
}

} // namespace qvfuzz
