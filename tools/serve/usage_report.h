// Usage totals as people and scripts read them.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "groups.h"
#include "history.h"
#include "names.h"
#include "quota_report.h"

namespace serve {

// A host's name: what the name files given say, else the last name the
// server saw; empty when neither knows it.
std::string usage_name(const UsageRow &row, const qv::HostNames &names);

// [{"period": "YYYY-MM-DD", "mac": ..., "name": ... or null, "down": N,
// "up": N}, ...], the period being the first day of the day or month.
// By hour (by_hour), "hour" (its start, seconds since the epoch) follows period.
std::string usage_json(const std::vector<UsageRow> &rows, const qv::HostNames &names, int indent,
		       bool by_hour = false);

// The same rows appended to out as a JSON array on one line: written
// directly rather than built as a JSON value, as a page of them is what a
// request waits for.
void append_usage_json(std::string &out, const std::vector<UsageRow> &rows,
		       const qv::HostNames &names, bool by_hour = false);

// A JSON string of text, which is well-formed UTF-8 (sanitised).
void append_json_string(std::string &out, std::string_view text);

// An aligned table: period, name, MAC, downloaded, uploaded, in human units
// or, with raw, exact bytes.
std::string usage_table(const std::vector<UsageRow> &rows, const qv::HostNames &names, bool raw);

// The rows of the hosts of each group added up, period by period: a group's
// row holds its members' bytes to the byte; the hosts in no group of a
// period make one row more, group nothing. A host's group is its MAC's, else
// its name's (usage_name). Sorted by period, then the groups file's order,
// the hosts in no group last.
struct GroupUsageRow {
	std::string period;
	std::optional<std::string> group;
	std::vector<std::string> members; // MACs, sorted
	uint64_t down = 0, up = 0;
	std::time_t hour = 0; // by hour: when it began
};
std::vector<GroupUsageRow> group_usage(const std::vector<UsageRow> &rows, const qv::Groups &groups,
				       const qv::HostNames &names);

// [{"period", "group" (null: the hosts in no group), "hosts", "members"
// [MAC, ...], "down", "up"}, ...]; by hour "hour" (its start, seconds since
// the epoch) follows period.
nlohmann::ordered_json group_usage_array(const std::vector<GroupUsageRow> &rows, bool by_hour);
std::string group_usage_json(const std::vector<GroupUsageRow> &rows, bool by_hour, int indent);
// period, group ("-" for the hosts in no group), hosts, downloaded, uploaded.
std::string group_usage_table(const std::vector<GroupUsageRow> &rows, bool raw);

// quorvane usage --quotas: [{"mac", "name", "used", "quota", "percent",
// "full_on"}], percent null for a quota of 0, full_on YYYY-MM-DD or null.
std::string quota_usage_json(const std::vector<QuotaRow> &rows);

// The same as a table: name, MAC, used, quota, percent, full on; without
// rows, a line that says none is at `over` percent. Then a line that says
// how old the figures are: the history's last reading `as_of`, at `now`.
std::string quota_usage_table(const std::vector<QuotaRow> &rows, bool raw, double over,
			      std::optional<std::time_t> as_of, std::time_t now);

// "5 s", "12 min", "3 h 4 min", "2 d 3 h": how long ago, roughly.
std::string age_text(std::time_t seconds);

} // namespace serve
