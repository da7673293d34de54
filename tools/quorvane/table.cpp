#include "table.h"

#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

#include "sanitise.h"
#include "units.h"

namespace qv {
namespace {

enum Col { NAME, ADDRESS, MAC, DOWN, UP, PEAK_DOWN, PEAK_UP, DOWNLOADED, UPLOADED, ONLINE, IDLE, NCOLS };

const char *const headers[NCOLS] = {"NAME",	"ADDRESS",    "MAC",	  "DOWN",
				    "UP",	"PEAK DOWN",  "PEAK UP", "DOWNLOADED",
				    "UPLOADED", "ONLINE",     "IDLE"};

std::string cell(const Host &h, int col, bool raw)
{
	const ListingRow &r = h.row;
	auto rate = [&](uint64_t v) { return raw ? std::to_string(v) : human_rate(v); };
	auto bytes = [&](uint64_t v) { return raw ? std::to_string(v) : human_bytes(v); };
	auto secs = [&](uint64_t v) { return raw ? std::to_string(v) : human_duration(v); };
	switch (col) {
	case NAME:
		return h.name.value_or("-");
	case ADDRESS:
		return h.ipv4.value_or("-");
	case MAC:
		return r.mac;
	case DOWN:
		return rate(r.rx_rate);
	case UP:
		return rate(r.tx_rate);
	case PEAK_DOWN:
		return rate(r.max_rx_rate);
	case PEAK_UP:
		return rate(r.max_tx_rate);
	case DOWNLOADED:
		return bytes(r.rx_bytes);
	case UPLOADED:
		return bytes(r.tx_bytes);
	case ONLINE:
		return secs(r.online_timer);
	case IDLE:
		return secs(h.idle_seconds());
	}
	return "";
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

std::vector<std::string> render_table(const std::vector<Host> &hosts, const TableStyle &style,
				      size_t max_hosts)
{
	size_t n = std::min(hosts.size(), max_hosts);
	std::vector<std::vector<std::string>> cells(n);
	size_t width[NCOLS];
	bool shown[NCOLS];
	for (int c = 0; c < NCOLS; c++) {
		width[c] = display_width(headers[c]);
		shown[c] = true;
	}
	for (size_t i = 0; i < n; i++) {
		cells[i].resize(NCOLS);
		for (int c = 0; c < NCOLS; c++) {
			cells[i][c] = cell(hosts[i], c, style.raw);
			width[c] = std::max(width[c], display_width(cells[i][c]));
		}
	}
	auto total = [&] {
		size_t t = 0, k = 0;
		for (int c = 0; c < NCOLS; c++)
			if (shown[c]) {
				t += width[c];
				k++;
			}
		return t + (k ? 2 * (k - 1) : 0);
	};
	for (const Step &s : steps) {
		if (total() <= style.width)
			break;
		if (s.name_width && width[s.col] > s.name_width)
			width[s.col] = std::max(s.name_width, display_width(headers[s.col]));
		else if (!s.name_width) {
			shown[s.col] = false;
			if (s.col2 >= 0)
				shown[s.col2] = false;
		}
	}

	auto line_of = [&](auto text_of) {
		std::string line;
		bool first = true;
		for (int c = 0; c < NCOLS; c++) {
			if (!shown[c])
				continue;
			if (!first)
				line += "  ";
			first = false;
			std::string t = text_of(c);
			size_t w = display_width(t);
			if (w > width[c]) {
				t = std::string(cut_to_width(t, width[c] - 1)) + "~";
				w = width[c];
			}
			// Text columns to the left, figures to the right.
			bool left = c == NAME || c == ADDRESS || c == MAC;
			if (left) {
				line += t;
				pad(line, width[c] - w);
			} else {
				pad(line, width[c] - w);
				line += t;
			}
		}
		while (!line.empty() && line.back() == ' ')
			line.pop_back();
		// The last resort: cut, never wrap.
		if (display_width(line) > style.width) {
			line = std::string(cut_to_width(line, style.width));
			while (!line.empty() && line.back() == ' ')
				line.pop_back();
		}
		return line + "\n";
	};
	std::vector<std::string> out;
	out.reserve(n + 1);
	out.push_back(line_of([&](int c) { return std::string(headers[c]); }));
	for (size_t i = 0; i < n; i++)
		out.push_back(line_of([&](int c) { return cells[i][c]; }));
	return out;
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
