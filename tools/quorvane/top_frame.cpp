/*
 * Sorts its own copy of the hosts, sets totals and a status line above the table from
 * render_table, then trims the result to the view.
 */
#include "top_frame.h"

#include "sanitise.h"
#include "table.h"
#include "units.h"

namespace qv {

std::vector<std::string> render_top_frame(std::vector<Host> hosts, const TopView &view)
{
	sort_hosts(hosts, view.sort, view.reverse);
	Totals t = totals(hosts);
	std::vector<std::string> lines;
	auto rate = [&](uint64_t v) { return view.raw ? std::to_string(v) + " B/s" : human_rate(v); };
	auto bytes = [&](uint64_t v) { return view.raw ? std::to_string(v) + " B" : human_bytes(v); };
	lines.push_back(std::to_string(t.hosts) + (t.hosts == 1 ? " host" : " hosts") + "   down " +
			rate(t.rx_rate) + "   up " + rate(t.tx_rate) + "   downloaded " +
			bytes(t.rx_bytes) + "   uploaded " + bytes(t.tx_bytes));
	lines.push_back(view.problem.empty()
				? std::string("sorted by ") + sort_field_name(view.sort) +
					  (view.reverse ? ", reversed" : "") +
					  "   s: next sort  r: reverse  q: quit"
				: view.problem);
	lines.push_back("");
	TableStyle style;
	style.width = view.width;
	style.raw = view.raw;
	// A height of 24 leaves 24 - 3 - 1 = 20 host lines; the test keeps a height below 4 from
	// wrapping round as unsigned.
	size_t room = view.height > header_line + 1 ? view.height - header_line - 1 : 0;
	for (auto &line : render_table(hosts, style, room)) {
		line.pop_back();
		lines.push_back(std::move(line));
	}
	// The table's header comes even with no room for hosts, so a height of 2 would get 4 lines.
	if (lines.size() > view.height)
		lines.resize(view.height);
	// The totals and the status or problem line have not been fitted to the width yet.
	for (auto &line : lines)
		if (display_width(line) > view.width)
			line = std::string(cut_to_width(line, view.width));
	return lines;
}

} // namespace qv
