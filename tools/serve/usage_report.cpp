/*
 * Turns usage rows, group sums and quota rows into JSON or text tables. The table functions first
 * turn everything into strings, a header row and then one row per entry, and pass them to aligned,
 * which pads the columns. The JSON functions build an ordered_json value and dump it, except
 * append_usage_json, which writes into the caller's buffer. Host names of usage rows are settled
 * in usage_name, so tables, JSON and grouping agree on them. Nothing is kept between calls.
 */
#include "usage_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "enforcer.h"
#include "sanitise.h"
#include "units.h"

namespace serve {

std::string usage_name(const UsageRow &row, const qv::HostNames &names)
{
	const qv::HostNaming *n = names.find(row.mac);
	// An entry may exist without a name, so both are tested before falling back to the name in the
	// row.
	return n && n->name ? *n->name : row.name;
}

std::string usage_json(const std::vector<UsageRow> &rows, const qv::HostNames &names, int indent,
		       bool by_hour)
{
	// ordered_json keeps keys in the order they are added; a plain json value would sort them.
	auto a = nlohmann::ordered_json::array();
	for (const UsageRow &r : rows) {
		nlohmann::ordered_json j;
		j["period"] = r.period;
		if (by_hour)
			j["hour"] = r.hour;
		j["mac"] = r.mac;
		std::string name = usage_name(r, names);
		j["name"] = name.empty() ? nullptr : nlohmann::ordered_json(name);
		j["down"] = r.down;
		j["up"] = r.up;
		a.push_back(std::move(j));
	}
	// Invalid UTF-8 in a name is written as the replacement character; the default handler would
	// throw. Other non-ASCII text is left unescaped.
	return a.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void append_json_string(std::string &out, std::string_view text)
{
	static const char hex[] = "0123456789abcdef";
	out += '"';
	for (char c : text) {
		// Where char is signed, bytes from 0x80 up would be negative, count as control characters
		// and index hex out of range.
		auto u = (unsigned char)c;
		if (c == '"' || c == '\\') {
			out += '\\';
			out += c;
		} else if (u < 0x20 || u == 0x7f) {
			out += "\\u00";
			out += hex[u >> 4];
			out += hex[u & 15];
		} else {
			out += c;
		}
	}
	out += '"';
}

// Keys and their order have to match usage_json. Only the name is escaped: period and MAC are
// copied between quotes as they stand, so they must hold no quote, backslash or control character.
// No newline is added, and no rows give [].
void append_usage_json(std::string &out, const std::vector<UsageRow> &rows,
		       const qv::HostNames &names, bool by_hour)
{
	out += '[';
	bool first = true;
	for (const UsageRow &r : rows) {
		// Leaves the quote of the period's value open; both branches below begin by closing it.
		out += first ? "{\"period\":\"" : ",{\"period\":\"";
		first = false;
		out += r.period;
		if (by_hour) {
			out += "\",\"hour\":";
			out += std::to_string(r.hour);
			out += ",\"mac\":\"";
		} else {
			out += "\",\"mac\":\"";
		}
		out += r.mac;
		out += "\",\"name\":";
		std::string name = usage_name(r, names);
		if (name.empty())
			out += "null";
		else
			append_json_string(out, name);
		out += ",\"down\":";
		qv::append_uint(out, r.down);
		out += ",\"up\":";
		qv::append_uint(out, r.up);
		out += '}';
	}
	out += ']';
}

namespace {

// Columns from `numbers` on are aligned to the right.
std::string aligned(const std::vector<std::vector<std::string>> &cells, size_t numbers);

} // namespace

std::string usage_table(const std::vector<UsageRow> &rows, const qv::HostNames &names, bool raw)
{
	std::vector<std::vector<std::string>> cells;
	cells.push_back({"PERIOD", "NAME", "MAC", "DOWNLOADED", "UPLOADED"});
	for (const UsageRow &r : rows) {
		std::string name = usage_name(r, names);
		cells.push_back({r.period, name.empty() ? "-" : name, r.mac,
				 raw ? std::to_string(r.down) : qv::human_bytes(r.down),
				 raw ? std::to_string(r.up) : qv::human_bytes(r.up)});
	}
	// The first three columns are text; the byte counts from index 3 on are aligned to the right.
	return aligned(cells, 3);
}

std::vector<GroupUsageRow> group_usage(const std::vector<UsageRow> &rows, const qv::Groups &groups,
				       const qv::HostNames &names)
{
	// (period, group index: the groups' count for none) -> row
	std::map<std::pair<std::string, size_t>, GroupUsageRow> sum;
	// One past the last group index, so the map sorts hosts in no group behind the groups of their
	// period: with three groups the indexes are 0 to 2 and this is 3.
	const size_t none = groups.groups().size();
	for (const UsageRow &r : rows) {
		std::string name = usage_name(r, names);
		// A host without a name is looked up with no name at all, not with an empty one.
		auto g = groups.group_of(r.mac, name.empty() ? std::nullopt
							     : std::optional<std::string>(name));
		GroupUsageRow &to = sum[{r.period, g.value_or(none)}];
		// No members yet means the map has just created this row, since each pass adds one below.
		// Period, hour and group name are therefore set once.
		if (to.members.empty()) {
			to.period = r.period;
			to.hour = r.hour;
			if (g)
				to.group = groups.groups()[*g].name;
		}
		// Not checked for duplicates: the host count is the length of this list, so it relies on
		// one row per host and period.
		to.members.push_back(r.mac);
		to.down += r.down;
		to.up += r.up;
	}
	std::vector<GroupUsageRow> out;
	out.reserve(sum.size());
	for (auto &[key, row] : sum) {
		std::sort(row.members.begin(), row.members.end());
		out.push_back(std::move(row));
	}
	return out;
}

nlohmann::ordered_json group_usage_array(const std::vector<GroupUsageRow> &rows, bool by_hour)
{
	auto a = nlohmann::ordered_json::array();
	for (const GroupUsageRow &r : rows) {
		nlohmann::ordered_json j;
		j["period"] = r.period;
		if (by_hour)
			j["hour"] = r.hour;
		j["group"] = r.group ? nlohmann::ordered_json(*r.group) : nullptr;
		j["hosts"] = r.members.size();
		j["members"] = r.members;
		j["down"] = r.down;
		j["up"] = r.up;
		a.push_back(std::move(j));
	}
	return a;
}

std::string group_usage_json(const std::vector<GroupUsageRow> &rows, bool by_hour, int indent)
{
	return group_usage_array(rows, by_hour)
		       .dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
	       "\n";
}

std::string group_usage_table(const std::vector<GroupUsageRow> &rows, bool raw)
{
	std::vector<std::vector<std::string>> cells;
	cells.push_back({"PERIOD", "GROUP", "HOSTS", "DOWNLOADED", "UPLOADED"});
	for (const GroupUsageRow &r : rows)
		cells.push_back({r.period, r.group.value_or("-"), std::to_string(r.members.size()),
				 raw ? std::to_string(r.down) : qv::human_bytes(r.down),
				 raw ? std::to_string(r.up) : qv::human_bytes(r.up)});
	// Right alignment starts at index 2 here, as HOSTS is a number too.
	return aligned(cells, 2);
}

std::string quota_usage_json(const std::vector<QuotaRow> &rows)
{
	auto a = nlohmann::ordered_json::array();
	for (const QuotaRow &r : rows) {
		nlohmann::ordered_json j;
		j["mac"] = r.mac;
		j["name"] = r.name.empty() ? nullptr : nlohmann::ordered_json(r.name);
		j["used"] = r.used;
		j["quota"] = r.quota ? nlohmann::ordered_json(*r.quota) : nullptr;
		auto p = r.percent();
		// Rounded to one decimal: 87.46 becomes 874.6, then 875, then 87.5.
		j["percent"] = p ? nlohmann::ordered_json(std::round(*p * 10) / 10) : nullptr;
		j["full_on"] = r.full_on ? nlohmann::ordered_json(*r.full_on) : nullptr;
		auto due = Enforcer::due(r);
		j["action"] = due ? nlohmann::ordered_json(action_text(*due)) : nullptr;
		a.push_back(std::move(j));
	}
	return a.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string age_text(std::time_t s)
{
	// A reading later than now, as after the clock was set back, counts as 0 s old.
	if (s < 0)
		s = 0;
	if (s < 60)
		return std::to_string(s) + " s";
	if (s < 3600)
		return std::to_string(s / 60) + " min";
	// Both parts are cut, not rounded: 11040 s gives 3 h, and 184 min % 60 leaves 4 min.
	if (s < 86400)
		return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
	return std::to_string(s / 86400) + " d " + std::to_string(s / 3600 % 24) + " h";
}

namespace {

std::string as_of_line(std::optional<std::time_t> as_of, std::time_t now)
{
	if (!as_of)
		return "As of no reading: serve has not committed one to this history yet.\n";
	std::tm tm{};
	// The question mark stays if localtime_r fails, so the line is still printed.
	char when[40] = "?";
	if (localtime_r(&*as_of, &tm))
		std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
	return std::string("As of ") + when + " (" + age_text(now - *as_of) +
	       " ago), serve's last commit of the history; its /api/quotas and page give the use now.\n";
}

} // namespace

std::string quota_usage_table(const std::vector<QuotaRow> &rows, bool raw, double over,
			      std::optional<std::time_t> as_of, std::time_t now)
{
	// Has to return before aligned is reached, or the output would be a bare header. The age line
	// follows in either case.
	if (rows.empty()) {
		char line[96];
		std::snprintf(line, sizeof line, "No host with a quota is at %g %% of it or above.\n", over);
		return line + as_of_line(as_of, now);
	}
	// The action the use calls for, as serve --enforce puts it into effect:
	// a column only where a line names one.
	bool acts = std::any_of(rows.begin(), rows.end(), [](const QuotaRow &r) { return !r.actions.empty(); });
	std::vector<std::vector<std::string>> cells;
	cells.push_back({"NAME", "MAC", "FULL ON", "USED", "QUOTA", "PERCENT"});
	if (acts)
		cells[0].push_back("ACTION");
	for (const QuotaRow &r : rows) {
		auto bytes = [&](uint64_t v) { return raw ? std::to_string(v) : qv::human_bytes(v); };
		// Stays "over" when percent has no value, as for a quota of 0. The cell below makes an
		// exception for a quota of 0 with nothing used, which shows 0.0 %.
		char pct[32] = "over";
		if (auto p = r.percent())
			std::snprintf(pct, sizeof pct, "%.1f %%", *p);
		cells.push_back({r.name.empty() ? "-" : r.name, r.mac, r.full_on.value_or("-"),
				 bytes(r.used), r.quota ? bytes(*r.quota) : "none",
				 r.quota && *r.quota == 0 && r.used == 0 ? "0.0 %" : pct});
		// The same condition that added the ACTION heading, so rows and header have equal length,
		// as aligned needs.
		if (acts) {
			auto due = Enforcer::due(r);
			cells.back().push_back(due ? action_text(*due) : "-");
		}
	}
	return aligned(cells, 3) + as_of_line(as_of, now);
}

namespace {

std::string aligned(const std::vector<std::vector<std::string>> &cells, size_t numbers)
{
	// Sized by the first row, so cells must not be empty and no row may be longer than the header.
	std::vector<size_t> width(cells[0].size(), 0);
	for (const auto &row : cells)
		for (size_t i = 0; i < row.size(); ++i)
			width[i] = std::max(width[i], qv::display_width(row[i]));
	std::string out;
	for (const auto &row : cells) {
		std::string line;
		for (size_t i = 0; i < row.size(); ++i) {
			// Measured with display_width, not in bytes, as a name's byte count can differ from
			// the columns it takes on screen. The width is the column's maximum, so the
			// subtraction cannot go below zero.
			size_t pad = width[i] - qv::display_width(row[i]);
			// Numbers get their padding in front, text behind it. A text cell that ends the row
			// gets none, which avoids trailing blanks.
			if (i >= numbers)
				line += std::string(pad, ' ') + row[i];
			else
				line += row[i] + std::string(i + 1 < row.size() ? pad : 0, ' ');
			if (i + 1 < row.size())
				line += "  ";
		}
		out += line + "\n";
	}
	return out;
}

} // namespace

} // namespace serve
