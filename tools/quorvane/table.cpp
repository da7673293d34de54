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

// The columns' widths and which are shown. With a column not formatted yet
// its header's width stands in: a lower bound, so a table too wide with it
// is too wide.
struct Columns {
	size_t width[NCOLS];
	bool shown[NCOLS];

	Columns()
	{
		for (int c = 0; c < NCOLS; c++) {
			width[c] = std::string_view(headers[c]).size();
			shown[c] = true;
		}
	}
	// The width of a line: the shown columns, two blanks between them.
	size_t total() const
	{
		size_t t = 0, k = 0;
		for (int c = 0; c < NCOLS; c++)
			if (shown[c]) {
				t += width[c];
				k++;
			}
		return t + (k ? 2 * (k - 1) : 0);
	}
	// Where column col begins on a line.
	size_t start_of(int col) const
	{
		size_t at = 0;
		for (int c = 0; c < col; c++)
			if (shown[c])
				at += width[c] + 2;
		return at;
	}
};

// Every cell is formatted once into one arena: a table of thousands of
// hosts costs a few allocations, not one per cell. A column is formatted
// only when its width can decide what is shown or it is shown: at 80
// columns the peaks and times never are.
class Cells {
public:
	Cells(const std::vector<Host> &hosts, size_t n, bool raw)
		: hosts_(hosts), n_(n), raw_(raw), start_(n * NCOLS), length_(n * NCOLS), name_width_(n)
	{
		arena_.reserve(n * 64);
	}

	// Formats column c, once, widening it to its widest cell.
	void format(int c, Columns &cols)
	{
		if (known_[c])
			return;
		known_[c] = true;
		for (size_t i = 0; i < n_; i++) {
			size_t at = arena_.size();
			append_cell(arena_, hosts_[i], c, raw_);
			size_t w = arena_.size() - at;
			start_[i * NCOLS + c] = uint32_t(at);
			length_[i * NCOLS + c] = uint16_t(w);
			// Only a name may hold more than ASCII.
			if (c == NAME)
				name_width_[i] = uint16_t(w = display_width(std::string_view(arena_).substr(at, w)));
			cols.width[c] = std::max(cols.width[c], w);
		}
	}
	void format_shown(Columns &cols)
	{
		for (int c = 0; c < NCOLS; c++)
			if (cols.shown[c])
				format(c, cols);
	}
	std::string_view text(size_t i, int c) const
	{
		return std::string_view(arena_.data() + start_[i * NCOLS + c], length_[i * NCOLS + c]);
	}
	size_t text_width(size_t i, int c) const
	{
		return c == NAME ? name_width_[i] : length_[i * NCOLS + c];
	}

private:
	const std::vector<Host> &hosts_;
	size_t n_;
	bool raw_;
	std::string arena_;
	std::vector<uint32_t> start_;
	std::vector<uint16_t> length_, name_width_;
	bool known_[NCOLS] = {};
};

// Gives way, step by step, until a line fits the screen's width (or
// nothing is left to give).
void fit(Cells &cells, Columns &cols, size_t screen)
{
	for (int c : {MAC, DOWN, UP, DOWNLOADED, UPLOADED, NAME})
		cells.format(c, cols);
	const size_t longest_name = cols.width[NAME];
	for (const Step &s : steps) {
		if (cols.total() <= screen) {
			cells.format_shown(cols);
			if (cols.total() <= screen)
				break;
		}
		if (s.name_width && cols.width[s.col] > s.name_width)
			cols.width[s.col] = std::max(s.name_width, std::string_view(headers[s.col]).size());
		else if (!s.name_width) {
			cols.shown[s.col] = false;
			if (s.col2 >= 0)
				cols.shown[s.col2] = false;
		}
	}
	cells.format_shown(cols);
	// The name is the one column narrowed rather than dropped: once the
	// other columns are settled, it gets back the room they left, so a name
	// is cut only when the line has no room for it.
	if (cols.shown[NAME] && cols.total() < screen)
		cols.width[NAME] = std::min(longest_name, cols.width[NAME] + (screen - cols.total()));
}

// A line of the table from text(c) and its width text_width(c, text), cut
// at the screen's width.
template <typename Text, typename Width>
void append_line(std::string &out, const Columns &cols, size_t line_width, size_t screen,
		 Text text, Width text_width)
{
	size_t line_start = out.size();
	bool first = true;
	for (int c = 0; c < NCOLS; c++) {
		if (!cols.shown[c])
			continue;
		if (!first)
			out += "  ";
		first = false;
		std::string_view t = text(c);
		size_t w = text_width(c, t);
		bool cut = w > cols.width[c];
		if (cut) {
			// "living-room~", not "living-room ~"
			t = cut_to_width(t, cols.width[c] - 1);
			while (!t.empty() && t.back() == ' ')
				t.remove_suffix(1);
			w = display_width(t) + 1;
		}
		// Text columns to the left, figures to the right.
		bool left = c == NAME || c == ADDRESS || c == MAC;
		if (!left)
			pad(out, cols.width[c] - w);
		out += t;
		if (cut)
			out += '~';
		if (left)
			pad(out, cols.width[c] - w);
	}
	while (out.size() > line_start && out.back() == ' ')
		out.pop_back();
	// The last resort: cut, never wrap.
	if (line_width > screen) {
		std::string_view l = std::string_view(out).substr(line_start);
		out.resize(line_start + cut_to_width(l, screen).size());
		while (out.size() > line_start && out.back() == ' ')
			out.pop_back();
	}
	out += '\n';
}

// A host's IPv6 addresses, one a line, from column at.
void append_addresses(std::string &out, const std::vector<std::string> &addresses, size_t at,
		      size_t screen)
{
	for (const std::string &a : addresses) {
		size_t line_start = out.size();
		pad(out, at);
		out += a;
		if (out.size() - line_start > screen)
			out.resize(line_start + screen);
		out += '\n';
	}
}

} // namespace

std::string render_table_text(const std::vector<Host> &hosts, const TableStyle &style,
			      size_t max_hosts)
{
	size_t n = std::min(hosts.size(), max_hosts);
	Columns cols;
	Cells cells(hosts, n, style.raw);
	fit(cells, cols, style.width);
	size_t line_width = cols.total();

	std::string out;
	out.reserve((n + 1) * (std::min(line_width, style.width) + 1));
	append_line(out, cols, line_width, style.width,
		    [&](int c) { return std::string_view(headers[c]); },
		    [&](int, std::string_view t) { return t.size(); });
	size_t address_at = cols.shown[ADDRESS] ? cols.start_of(ADDRESS) : 2;
	for (size_t i = 0; i < n; i++) {
		append_line(out, cols, line_width, style.width, [&](int c) { return cells.text(i, c); },
			    [&](int c, std::string_view) { return cells.text_width(i, c); });
		if (style.ipv6 && hosts[i].ipv6)
			append_addresses(out, *hosts[i].ipv6, address_at, style.width);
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
