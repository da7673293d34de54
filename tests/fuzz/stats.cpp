// The table's figures file on arbitrary bytes. The parser must agree with a
// plain reading of the format, worked out here line by line: every line a
// lowercase name, one blank and a decimal without sign or leading zero that
// fits 64 bits, ended by a line feed; the six known names once each and in
// order, others skipped. When it refuses, its reason must name a line or a
// missing name and hold no control character (it reaches a terminal).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "stats.h"

namespace {

bool plain_decimal(std::string_view v, uint64_t &out)
{
	if (v.empty() || v.size() > 20 || (v.size() > 1 && v[0] == '0') ||
	    v.find_first_not_of("0123456789") != std::string_view::npos)
		return false;
	unsigned __int128 x = 0;
	for (char c : v)
		x = x * 10 + unsigned(c - '0');
	if (x > UINT64_MAX)
		return false;
	out = uint64_t(x);
	return true;
}

// The figures in file order, or false.
bool model(std::string_view text, std::vector<uint64_t> &known)
{
	static const char *const names[] = {"hosts",    "max_hosts", "refused",
					    "no_memory", "arp_miss",  "log_suppressed"};
	while (!text.empty()) {
		size_t eol = text.find('\n');
		if (eol == std::string_view::npos)
			return false;
		std::string_view line = text.substr(0, eol);
		text.remove_prefix(eol + 1);
		size_t sp = line.find(' ');
		if (sp == std::string_view::npos || sp == 0 || sp > 64 || line[0] < 'a' || line[0] > 'z')
			return false;
		std::string_view name = line.substr(0, sp);
		if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string_view::npos)
			return false;
		uint64_t v;
		if (!plain_decimal(line.substr(sp + 1), v))
			return false;
		for (size_t k = 0; k < 6; k++)
			if (name == names[k]) {
				if (k != known.size())
					return false;
				known.push_back(v);
			}
	}
	return known.size() == 6;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	std::string why;
	auto got = qv::parse_stats(text, why);
	std::vector<uint64_t> want;
	bool ok = model(text, want);
	if (ok != bool(got))
		std::abort();
	if (got) {
		const qv::TableStats &s = *got;
		if (s.hosts != want[0] || s.max_hosts != want[1] || s.refused != want[2] ||
		    s.no_memory != want[3] || s.arp_miss != want[4] || s.log_suppressed != want[5])
			std::abort();
		qv::stats_note(s);
	} else {
		if (why.empty() || (why.rfind("line ", 0) != 0 && why.rfind("no ", 0) != 0))
			std::abort();
		for (char c : why)
			if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
				std::abort();
	}
	return 0;
}
