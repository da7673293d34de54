// Usage totals as people and scripts read them.
#pragma once

#include <string>
#include <vector>

#include "history.h"
#include "names.h"

namespace serve {

// A host's name: what the name files given say, else the last name the
// server saw; empty when neither knows it.
std::string usage_name(const UsageRow &row, const qv::HostNames &names);

// [{"period": "YYYY-MM-DD", "mac": ..., "name": ... or null, "down": N,
// "up": N}, ...], the period being the first day of the day or month.
std::string usage_json(const std::vector<UsageRow> &rows, const qv::HostNames &names, int indent);

// An aligned table: period, name, MAC, downloaded, uploaded, in human units
// or, with raw, exact bytes.
std::string usage_table(const std::vector<UsageRow> &rows, const qv::HostNames &names, bool raw);

} // namespace serve
