// One frame of quorvane top, as lines of plain text; the terminal side
// (top.cpp) only positions them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hosts.h"

namespace qv {

struct TopView {
	size_t width = 80, height = 24;
	SortField sort = SortField::rate;
	bool reverse = false;
	bool raw = false;
	std::string problem; // why the listing could not be read, or empty
};

// At most height lines, none wider than width and none ending in a line
// feed: the LAN's totals, the keys, a blank line, then the table's header
// (the line at index header_line) and as many hosts as fit, in order.
std::vector<std::string> render_top_frame(std::vector<Host> hosts, const TopView &view);

constexpr size_t header_line = 3;

} // namespace qv
