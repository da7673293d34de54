// The groups file on any bytes: parsing either gives groups or one
// "FILE:LINE: what" error naming a line the text has; every group's name and
// every message is well-formed UTF-8 without control characters; each MAC
// written as a member is in exactly the group it was written in, and no host
// is found in a group that does not exist.
#include <cstdlib>
#include <string>
#include <string_view>

#include "groups.h"

namespace {

// What sanitise() lets through: no C0 control, no DEL, no C1 control
// (U+0080 to U+009F, C2 80 to C2 9F in UTF-8).
void check_shown(std::string_view s)
{
	for (size_t i = 0; i < s.size(); i++) {
		unsigned char c = s[i];
		if (c < 0x20 || c == 0x7f)
			std::abort();
		if (c == 0xc2 && i + 1 < s.size() && (unsigned char)s[i + 1] < 0xa0)
			std::abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	try {
		qv::Groups g = qv::Groups::parse(text, "g");
		for (const qv::Group &group : g.groups()) {
			check_shown(group.name);
			if (g.find(group.name) != size_t(&group - g.groups().data()))
				std::abort();
		}
		for (const auto &[mac, index] : g.macs())
			if (index >= g.groups().size() || g.group_of(mac, std::nullopt) != index)
				std::abort();
		auto any = g.group_of("02:00:00:00:00:01", std::string(text.substr(0, 40)));
		if (any && *any >= g.groups().size())
			std::abort();
		for (const std::string &w : g.unknown_names({std::string(text.substr(0, 20))})) {
			check_shown(w);
			if (w.rfind("g:", 0) != 0)
				std::abort();
		}
	} catch (const qv::GroupError &e) {
		std::string what = e.what();
		check_shown(what);
		if (what.rfind("g:", 0) != 0)
			std::abort();
		long line = std::strtol(what.c_str() + 2, nullptr, 10);
		size_t lines = 1;
		for (char c : text)
			lines += c == '\n';
		if (line < 1 || (size_t)line > lines)
			std::abort();
	}
	return 0;
}
