// Usage totals as people and scripts read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "history.h"
#include "names.h"
#include "quota_report.h"

namespace serve {

// A host's name: what the name files given say, else the last name the
// server saw; empty when neither knows it.
std::string usage_name(const UsageRow &row, const qv::HostNames &names);

// [{"period": "YYYY-MM-DD", "mac": ..., "name": ... or null, "down": N,
// "up": N}, ...], the period being the first day of the day or month.
std::string usage_json(const std::vector<UsageRow> &rows, const qv::HostNames &names, int indent);

// The same rows appended to out as a JSON array on one line: written
// directly rather than built as a JSON value, as a page of them is what a
// request waits for.
void append_usage_json(std::string &out, const std::vector<UsageRow> &rows,
		       const qv::HostNames &names);

// A JSON string of text, which is well-formed UTF-8 (sanitised).
void append_json_string(std::string &out, std::string_view text);

// An aligned table: period, name, MAC, downloaded, uploaded, in human units
// or, with raw, exact bytes.
std::string usage_table(const std::vector<UsageRow> &rows, const qv::HostNames &names, bool raw);

// quorvane usage --quotas: [{"mac", "name", "used", "quota", "percent",
// "full_on"}], percent null for a quota of 0, full_on YYYY-MM-DD or null.
std::string quota_usage_json(const std::vector<QuotaRow> &rows);

// The same as a table: name, MAC, used, quota, percent, full on.
std::string quota_usage_table(const std::vector<QuotaRow> &rows, bool raw);

} // namespace serve
