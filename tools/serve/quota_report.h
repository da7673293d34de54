// Each host's use of this period against its quota, from the history (its
// uncommitted readings included, so a server's figure is current and no
// byte is counted twice), as /metrics, /api/quotas and quorvane usage
// --quotas give it.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history.h"
#include "groups.h"
#include "quotas.h"

namespace serve {

struct QuotaRow {
	std::string mac;
	std::string name; // empty when unknown
	uint64_t used = 0; // down + up in the period
	Limit quota;
	std::vector<Action> actions; // of the line that gives the quota
	// The action in force now (serve --enforce); none elsewhere.
	std::optional<Action> enforced;
	// The local date on which the host reaches its quota at the period's
	// average daily use so far (the day it did, once it has); nothing when
	// it has no quota or no use.
	std::optional<std::string> full_on;

	// The group whose quota line this is (group_quotas()); then the use
	// the quota is judged by is the group's, group_used.
	std::optional<std::string> group;
	uint64_t group_used = 0;
	uint64_t judged() const { return group ? group_used : used; }

	// Percent of the quota used (judged()); nothing without a quota, or with
	// a quota of 0 (where any use is over).
	std::optional<double> percent() const;
	bool at_least(double p) const;
};

// A quota line may name a group of the groups file: then each member's row
// takes the group's limit and actions (over its own lines), and is judged
// by the group's use of the period, its members' rows added up.
void group_quotas(std::vector<QuotaRow> &rows, const Quotas &quotas, const qv::Groups &groups);

// Rows for every host with use this period, a line of its own in the quota
// file, or a place in `listed` (the hosts in the listing now), by MAC.
// name_of gives a host's name from the name sources, empty when they do not
// know it; the history's last name stands in then. Without with_days,
// full_on is left out (the metrics do not need it, and it reads the
// period's days).
std::vector<QuotaRow> quota_rows(History &history, const Quotas &quotas, const Period &period,
				 std::time_t now,
				 const std::function<std::string(const std::string &)> &name_of,
				 const std::vector<std::string_view> &listed, bool with_days = true);

// The /api/quotas array: [{"mac", "name", "used", "quota", "period_start",
// "period_end", "first_day", "last_day", "actions", "enforced"}], quota
// null for none, times as Unix seconds, the period's first and last days as
// the gateway's local dates (YYYY-MM-DD), each action {"action", "rate",
// "percent"} (rate in bits per second, null for block), enforced the action
// in force or null.
std::string quotas_json(const std::vector<QuotaRow> &rows, const Period &period, int indent);

// The metric families of the period: per host quorvane_host_period_bytes and,
// with a quota, quorvane_host_quota_bytes; once the period's start and end;
// with enforcing, quorvane_host_enforced{mac,action} for each host held.
void quota_metrics(std::string &out, const std::vector<QuotaRow> &rows, const Period &period,
		   bool enforcing = false);

} // namespace serve
