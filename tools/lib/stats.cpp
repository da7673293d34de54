/*
 * One table, fields, pairs each known name with the TableStats member that holds it, and
 * parse_stats walks the text line by line against that table. A line must pass is_name and decimal
 * before its name is looked up, so unknown figures are held to the same form as known ones. The
 * counter next tracks how far down the table the file has come, which catches repeats, swaps and
 * gaps alike. stats_note goes the other way, from figures to a sentence.
 */
#include "stats.h"

namespace qv {
namespace {

struct Field {
	std::string_view name;
	uint64_t TableStats::*value;
};

// The order here is the order the file must keep. An entry added here becomes mandatory: a file
// without that line no longer parses.
constexpr Field fields[] = {
	{"hosts", &TableStats::hosts},
	{"max_hosts", &TableStats::max_hosts},
	{"refused", &TableStats::refused},
	{"no_memory", &TableStats::no_memory},
	{"arp_miss", &TableStats::arp_miss},
	{"log_suppressed", &TableStats::log_suppressed},
};
constexpr size_t field_count = sizeof fields / sizeof fields[0];

bool is_name(std::string_view w)
{
	if (w.empty() || w.size() > 64 || !(w[0] >= 'a' && w[0] <= 'z'))
		return false;
	for (char c : w)
		if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
			return false;
	return true;
}

bool decimal(std::string_view w, uint64_t &out)
{
	if (w.empty() || w.size() > 20 || (w.size() > 1 && w[0] == '0'))
		return false;
	uint64_t v = 0;
	for (char c : w) {
		if (c < '0' || c > '9')
			return false;
		// Twenty digits can still be too many: 18446744073709551616 passes the length check and
		// overflows at its last digit, in the addition. out is written only on success.
		if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, unsigned(c - '0'), &v))
			return false;
	}
	out = v;
	return true;
}

// A line's text as a message shows it: control characters as '?', long
// lines cut, so a hostile file cannot write to the terminal through us.
std::string shown(std::string_view line)
{
	std::string s;
	for (char c : line.substr(0, 40))
		s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
	if (line.size() > 40)
		s += "...";
	return s;
}

} // namespace

std::optional<TableStats> parse_stats(std::string_view text, std::string &why)
{
	TableStats stats;
	size_t next = 0; // the field expected next among the known ones
	size_t line_no = 0;
	auto fail = [&](const std::string &what) -> std::optional<TableStats> {
		why = "line " + std::to_string(line_no) + ": " + what;
		return std::nullopt;
	};
	while (!text.empty()) {
		line_no++;
		size_t end = text.find('\n');
		// A last line without its line feed may be cut short: "hosts 12" could be the start of
		// "hosts 123".
		if (end == std::string_view::npos)
			return fail("no line feed at the end");
		std::string_view line = text.substr(0, end);
		text.remove_prefix(end + 1);
		// Only the first blank splits the line; a second one ends up in the value, which decimal()
		// then refuses.
		size_t blank = line.find(' ');
		if (blank == std::string_view::npos)
			return fail("not 'name value': '" + shown(line) + "'");
		std::string_view name = line.substr(0, blank);
		uint64_t value;
		if (!is_name(name))
			return fail("not a name: '" + shown(name) + "'");
		if (!decimal(line.substr(blank + 1), value))
			return fail(std::string(name) + ": not an unsigned decimal: '" +
				    shown(line.substr(blank + 1)) + "'");
		size_t known = 0;
		while (known < field_count && fields[known].name != name)
			known++;
		if (known == field_count)
			continue; // a newer module's figure
		// After hosts and max_hosts, next is 2: a second hosts (0) was given twice, while
		// no_memory (3) comes before refused. Once all are read, every known index is below next,
		// so fields[next] is not touched past the end.
		if (known != next)
			return fail(std::string(name) + (known < next ? " given twice or out of order"
								      : " before " + std::string(fields[next].name)));
		stats.*fields[known].value = value;
		next++;
	}
	if (next < field_count) {
		why = "no " + std::string(fields[next].name) + " line";
		return std::nullopt;
	}
	return stats;
}

std::string stats_note(const TableStats &s)
{
	// arp_miss alone gives no note. Past this point at least one add() below writes something, so
	// the text does not end at the host count.
	if (!s.refused && !s.no_memory && !s.log_suppressed)
		return "";
	std::string note = s.full() ? "table full (" : "table: ";
	note += std::to_string(s.hosts);
	if (s.max_hosts)
		note += " of " + std::to_string(s.max_hosts);
	note += s.full() ? " hosts)" : " hosts";
	// The first part follows a colon, later ones a comma: 12 hosts, no cap and 3 suppressed lines
	// give "table: 12 hosts: 3 log lines suppressed".
	const char *sep = ": ";
	auto add = [&](uint64_t n, const char *what) {
		if (!n)
			return;
		note += sep + std::to_string(n) + what;
		sep = ", ";
	};
	add(s.refused, " new-host frames refused");
	add(s.no_memory, " records not allocated");
	add(s.log_suppressed, " log lines suppressed");
	return note + "\n";
}

std::string stats_path_for(const std::string &listing_path) { return listing_path + "_stats"; }

} // namespace qv
