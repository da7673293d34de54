#include "usage_report.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "sanitise.h"
#include "units.h"

namespace serve {

std::string usage_name(const UsageRow &row, const qv::HostNames &names)
{
	const qv::HostNaming *n = names.find(row.mac);
	return n && n->name ? *n->name : row.name;
}

std::string usage_json(const std::vector<UsageRow> &rows, const qv::HostNames &names, int indent)
{
	auto a = nlohmann::ordered_json::array();
	for (const UsageRow &r : rows) {
		nlohmann::ordered_json j;
		j["period"] = r.period;
		j["mac"] = r.mac;
		std::string name = usage_name(r, names);
		j["name"] = name.empty() ? nullptr : nlohmann::ordered_json(name);
		j["down"] = r.down;
		j["up"] = r.up;
		a.push_back(std::move(j));
	}
	return a.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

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
	std::vector<size_t> width(5, 0);
	for (const auto &row : cells)
		for (size_t i = 0; i < row.size(); ++i)
			width[i] = std::max(width[i], qv::display_width(row[i]));
	std::string out;
	for (const auto &row : cells) {
		std::string line;
		for (size_t i = 0; i < row.size(); ++i) {
			size_t pad = width[i] - qv::display_width(row[i]);
			if (i >= 3) // numbers to the right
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

} // namespace serve
