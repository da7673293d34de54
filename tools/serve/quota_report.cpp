#include "quota_report.h"

#include <map>

#include <nlohmann/json.hpp>

#include "units.h"

namespace serve {

std::optional<double> QuotaRow::percent() const
{
	if (!quota || *quota == 0)
		return std::nullopt;
	return 100.0 * (double)used / (double)*quota;
}

bool QuotaRow::at_least(double p) const
{
	if (!quota)
		return false;
	if (*quota == 0)
		return used > 0 || p <= 0;
	return *percent() >= p;
}

namespace {

std::string date_of(std::time_t t)
{
	std::tm tm{};
	localtime_r(&t, &tm);
	char buf[40];
	std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
	return buf;
}

} // namespace

std::vector<QuotaRow> quota_rows(History &history, const Quotas &quotas, const Period &period,
				 std::time_t now,
				 const std::function<std::string(const std::string &)> &name_of,
				 const std::vector<std::string> &listed, bool with_days)
{
	std::map<std::string, QuotaRow> by_mac;
	auto row = [&](const std::string &mac) -> QuotaRow & {
		QuotaRow &r = by_mac[mac];
		r.mac = mac;
		return r;
	};
	std::string last_day = date_of(period.end - 1);
	for (const auto &[mac, bytes] : history.span_use(period.first_day, last_day))
		row(mac).used += bytes;
	for (const std::string &mac : quotas.macs())
		row(mac);
	for (const std::string &mac : listed)
		row(mac);

	// The day a host over its quota reached it, from the period's days: read
	// only when there is such a host.
	std::map<std::string, std::vector<std::pair<std::string, uint64_t>>> days;
	bool any_over = false;
	if (with_days)
		for (const auto &[mac, r] : by_mac) {
			std::string name = name_of(mac);
			Limit q = quotas.limit(mac, name.empty() ? history.last_name(mac) : name);
			any_over = any_over || (q && r.used >= *q && r.used > 0);
		}
	if (any_over)
		for (const UsageRow &u : history.usage(UsageBy::day))
			if (u.period >= period.first_day && u.period <= last_day)
				days[u.mac].emplace_back(u.period, u.down + u.up);

	std::vector<QuotaRow> out;
	double elapsed = (double)std::max<std::time_t>(1, now - period.start);
	for (auto &[mac, r] : by_mac) {
		r.name = name_of(mac);
		if (r.name.empty())
			r.name = history.last_name(mac);
		r.quota = quotas.limit(mac, r.name.empty() ? std::nullopt : std::optional(r.name));
		if (r.quota && r.used > 0 && with_days) {
			if (r.used >= *r.quota) {
				uint64_t sum = 0;
				for (const auto &[day, bytes] : days[mac])
					if ((sum += bytes) >= *r.quota) {
						r.full_on = day;
						break;
					}
				if (!r.full_on)
					r.full_on = date_of(now);
			} else {
				double rate = (double)r.used / elapsed;
				double left = (double)(*r.quota - r.used) / rate;
				if (left < 1e11)
					r.full_on = date_of(now + (std::time_t)left);
			}
		}
		out.push_back(std::move(r));
	}
	return out;
}

std::string quotas_json(const std::vector<QuotaRow> &rows, const Period &period, int indent)
{
	auto a = nlohmann::ordered_json::array();
	for (const QuotaRow &r : rows) {
		nlohmann::ordered_json j;
		j["mac"] = r.mac;
		j["name"] = r.name.empty() ? nullptr : nlohmann::ordered_json(r.name);
		j["used"] = r.used;
		j["quota"] = r.quota ? nlohmann::ordered_json(*r.quota) : nullptr;
		j["period_start"] = period.start;
		j["period_end"] = period.end;
		a.push_back(std::move(j));
	}
	return a.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void quota_metrics(std::string &out, const std::vector<QuotaRow> &rows, const Period &period)
{
	out += "# HELP quorvane_host_period_bytes Bytes down and up in this billing period.\n"
	       "# TYPE quorvane_host_period_bytes gauge\n";
	for (const QuotaRow &r : rows) {
		out += "quorvane_host_period_bytes{mac=\"";
		out += r.mac;
		out += "\"} ";
		qv::append_uint(out, r.used);
		out += '\n';
	}
	out += "# HELP quorvane_host_quota_bytes The host's quota for a billing period.\n"
	       "# TYPE quorvane_host_quota_bytes gauge\n";
	for (const QuotaRow &r : rows)
		if (r.quota) {
			out += "quorvane_host_quota_bytes{mac=\"";
			out += r.mac;
			out += "\"} ";
			qv::append_uint(out, *r.quota);
			out += '\n';
		}
	out += "# HELP quorvane_period_start_timestamp_seconds When this billing period began.\n"
	       "# TYPE quorvane_period_start_timestamp_seconds gauge\n"
	       "quorvane_period_start_timestamp_seconds " +
	       std::to_string(period.start) +
	       "\n# HELP quorvane_period_end_timestamp_seconds When this billing period ends.\n"
	       "# TYPE quorvane_period_end_timestamp_seconds gauge\n"
	       "quorvane_period_end_timestamp_seconds " +
	       std::to_string(period.end) + "\n";
}

} // namespace serve
