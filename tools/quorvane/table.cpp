#include "table.h"

#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "mac.h"
#include "sanitise.h"
#include "units.h"

namespace qv {
namespace {

enum Col { NAME, ADDRESS, MAC, DOWN, UP, PEAK_DOWN, PEAK_UP, DOWNLOADED, UPLOADED, ONLINE, IDLE, NCOLS };

const char *const headers[NCOLS] = {"NAME",	"ADDRESS",    "MAC",	  "DOWN",
				    "UP",	"PEAK DOWN",  "PEAK UP", "DOWNLOADED",
				    "UPLOADED", "ONLINE",     "IDLE"};

void append_cell(std::string &out, const Host &h, int col, bool raw)
{
	const ListingRow &r = h.row;
	auto rate = [&](uint64_t v) { raw ? append_uint(out, v) : append_human_rate(out, v); };
	auto bytes = [&](uint64_t v) { raw ? append_uint(out, v) : append_human_bytes(out, v); };
	auto secs = [&](uint64_t v) { raw ? append_uint(out, v) : append_human_duration(out, v); };
	switch (col) {
	case NAME:
		out += h.name ? std::string_view(*h.name) : "-";
		break;
	case ADDRESS:
		out += h.ipv4 ? std::string_view(*h.ipv4) : "-";
		break;
	case MAC:
		out += r.mac;
		if (is_private_mac(r.mac))
			out += '*';
		break;
	case DOWN:
		rate(r.rx_rate);
		break;
	case UP:
		rate(r.tx_rate);
		break;
	case PEAK_DOWN:
		rate(r.max_rx_rate);
		break;
	case PEAK_UP:
		rate(r.max_tx_rate);
		break;
	case DOWNLOADED:
		bytes(r.rx_bytes);
		break;
	case UPLOADED:
		bytes(r.tx_bytes);
		break;
	case ONLINE:
		secs(r.online_timer);
		break;
	case IDLE:
		secs(h.idle_seconds());
		break;
	}
}

// What gives way when the table is too wide, in order: a width for the
// name column, or a column dropped (the peaks and the volumes as pairs).
struct Step {
	int col;
	size_t name_width; // 0: drop col, and col2 when there is one
	int col2 = -1;
};
const Step steps[] = {
	{NAME, 16},	 {PEAK_UP, 0, PEAK_DOWN}, {IDLE, 0}, {ONLINE, 0}, {ADDRESS, 0},
	{NAME, 10},	 {UPLOADED, 0, DOWNLOADED}, {NAME, 0}, {UP, 0},	    {DOWN, 0},
};

void pad(std::string &line, size_t n)
{
	line.append(n, ' ');
}

} // namespace

std::string render_table_text(const std::vector<Host> &hosts, const TableStyle &style,
			      size_t max_hosts)
{
	// Every cell is formatted once into one arena: a table of thousands of
	// hosts costs a few allocations, not one per cell. A column is formatted
	// only when its width can decide what is shown or it is shown: at 80
	// columns the peaks and times never are.
	size_t n = std::min(hosts.size(), max_hosts);
	std::string arena;
	arena.reserve(n * 64);
	std::vector<uint32_t> start(n * NCOLS);
	std::vector<uint16_t> length(n * NCOLS), name_width(n);
	size_t width[NCOLS];
	bool shown[NCOLS], known[NCOLS];
	for (int c = 0; c < NCOLS; c++) {
		width[c] = std::string_view(headers[c]).size();
		shown[c] = true;
		known[c] = false;
	}
	auto format = [&](int c) {
		if (known[c])
			return;
		known[c] = true;
		for (size_t i = 0; i < n; i++) {
			size_t at = arena.size();
			append_cell(arena, hosts[i], c, style.raw);
			size_t w = arena.size() - at;
			start[i * NCOLS + c] = uint32_t(at);
			length[i * NCOLS + c] = uint16_t(w);
			// Only a name may hold more than ASCII.
			if (c == NAME)
				name_width[i] = uint16_t(w = display_width(std::string_view(arena).substr(at, w)));
			width[c] = std::max(width[c], w);
		}
	};
	for (int c : {MAC, DOWN, UP, DOWNLOADED, UPLOADED, NAME})
		format(c);
	const size_t longest_name = width[NAME];

	// With a column not formatted yet its header's width stands in: a lower
	// bound, so a table too wide with it is too wide.
	auto total = [&] {
		size_t t = 0, k = 0;
		for (int c = 0; c < NCOLS; c++)
			if (shown[c]) {
				t += width[c];
				k++;
			}
		return t + (k ? 2 * (k - 1) : 0);
	};
	auto format_shown = [&] {
		for (int c = 0; c < NCOLS; c++)
			if (shown[c])
				format(c);
	};
	for (const Step &s : steps) {
		if (total() <= style.width) {
			format_shown();
			if (total() <= style.width)
				break;
		}
		if (s.name_width && width[s.col] > s.name_width)
			width[s.col] = std::max(s.name_width, std::string_view(headers[s.col]).size());
		else if (!s.name_width) {
			shown[s.col] = false;
			if (s.col2 >= 0)
				shown[s.col2] = false;
		}
	}
	format_shown();
	// The name is the one column narrowed rather than dropped: once the
	// other columns are settled, it gets back the room they left, so a name
	// is cut only when the line has no room for it.
	if (shown[NAME] && total() < style.width)
		width[NAME] = std::min(longest_name, width[NAME] + (style.width - total()));
	size_t line_width = total();

	std::string out;
	out.reserve((n + 1) * (std::min(line_width, style.width) + 1));
	// text(c) and its width: a line of the table, cut at the screen's width.
	auto line = [&](auto text, auto text_width) {
		size_t line_start = out.size();
		bool first = true;
		for (int c = 0; c < NCOLS; c++) {
			if (!shown[c])
				continue;
			if (!first)
				out += "  ";
			first = false;
			std::string_view t = text(c);
			size_t w = text_width(c, t);
			bool cut = w > width[c];
			if (cut) {
				// "living-room~", not "living-room ~"
				t = cut_to_width(t, width[c] - 1);
				while (!t.empty() && t.back() == ' ')
					t.remove_suffix(1);
				w = display_width(t) + 1;
			}
			// Text columns to the left, figures to the right.
			bool left = c == NAME || c == ADDRESS || c == MAC;
			if (!left)
				pad(out, width[c] - w);
			out += t;
			if (cut)
				out += '~';
			if (left)
				pad(out, width[c] - w);
		}
		while (out.size() > line_start && out.back() == ' ')
			out.pop_back();
		// The last resort: cut, never wrap.
		if (line_width > style.width) {
			std::string_view l = std::string_view(out).substr(line_start);
			out.resize(line_start + cut_to_width(l, style.width).size());
			while (out.size() > line_start && out.back() == ' ')
				out.pop_back();
		}
		out += '\n';
	};
	line([&](int c) { return std::string_view(headers[c]); },
	     [&](int, std::string_view t) { return t.size(); });
	size_t address_at = 2;
	if (shown[ADDRESS]) {
		address_at = 0;
		for (int c = 0; c < ADDRESS; c++)
			if (shown[c])
				address_at += width[c] + 2;
	}
	for (size_t i = 0; i < n; i++) {
		const uint32_t *at = &start[i * NCOLS];
		const uint16_t *len = &length[i * NCOLS];
		line([&](int c) { return std::string_view(arena.data() + at[c], len[c]); },
		     [&](int c, std::string_view t) { return c == NAME ? name_width[i] : t.size(); });
		if (!style.ipv6 || !hosts[i].ipv6)
			continue;
		for (const std::string &a : *hosts[i].ipv6) {
			size_t line_start = out.size();
			pad(out, address_at);
			out += a;
			if (out.size() - line_start > style.width)
				out.resize(line_start + style.width);
			out += '\n';
		}
	}
	return out;
}

std::vector<std::string> render_table(const std::vector<Host> &hosts, const TableStyle &style,
				      size_t max_hosts)
{
	std::string text = render_table_text(hosts, style, max_hosts);
	std::vector<std::string> lines;
	for (size_t at = 0; at < text.size();) {
		size_t eol = text.find('\n', at);
		lines.push_back(text.substr(at, eol + 1 - at));
		at = eol + 1;
	}
	return lines;
}

size_t output_width(int fd)
{
	struct winsize ws;
	if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
		return ws.ws_col;
	if (const char *c = std::getenv("COLUMNS")) {
		char *end;
		long v = std::strtol(c, &end, 10);
		if (*c && !*end && v > 0 && v < 100000)
			return size_t(v);
	}
	return 80;
}

} // namespace qv
