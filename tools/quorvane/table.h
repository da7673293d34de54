// The hosts as an aligned table that fits a given width: columns are
// dropped or narrowed, least useful first, and a line is never wrapped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hosts.h"

namespace qv {

struct TableStyle {
	size_t width = 80;
	bool raw = false; // exact integers: bytes, bytes per second, seconds
	// Under each host's line, one line per IPv6 address, lined up with the
	// ADDRESS column (indented by two where that column gave way).
	bool ipv6 = false;
};

// The header line and one line per host, each ending in a line feed; at
// most max_hosts host lines.
std::vector<std::string> render_table(const std::vector<Host> &hosts, const TableStyle &style,
				      size_t max_hosts = SIZE_MAX);

// The same as one text.
std::string render_table_text(const std::vector<Host> &hosts, const TableStyle &style,
			      size_t max_hosts = SIZE_MAX);

// The width to fit: the terminal's when fd is one, else $COLUMNS, else 80.
size_t output_width(int fd);

} // namespace qv
