/*
 * Builds one row per host with its use in a billing period and the quota it falls under, then
 * renders the rows as JSON or as Prometheus text. quota_rows merges the hosts of the history, the
 * quota file and the listing, and settles each one's name, rule and, on request, the day its quota
 * is reached. group_quotas runs on finished rows, since it reads their MAC, name and use, and
 * replaces the quota and actions of hosts in a group that has a rule. The renderers only read the
 * rows, including the enforced action, which is set elsewhere.
 */
#include "quota_report.h"

#include <algorithm>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "units.h"

namespace serve {

std::optional<double> QuotaRow::percent() const
{
	if (!quota || *quota == 0)
		return std::nullopt;
	return 100.0 * (double)judged() / (double)*quota;
}

bool QuotaRow::at_least(double p) const
{
	if (!quota)
		return false;
	// A zero quota has no percentage: any use at all reaches every threshold, and an unused one
	// reaches only thresholds of 0 or less.
	if (*quota == 0)
		return judged() > 0 || p <= 0;
	return *percent() >= p;
}

void group_quotas(std::vector<QuotaRow> &rows, const Quotas &quotas, const qv::Groups &groups)
{
	if (groups.empty())
		return;
	std::vector<const Rule *> rule(groups.groups().size());
	bool any = false;
	// The assignment stands left of the || so that it runs for every group, even after a rule was
	// found.
	for (size_t g = 0; g < rule.size(); g++)
		any = (rule[g] = quotas.named(groups.groups()[g].name)) || any;
	if (!any)
		return;
	std::vector<uint64_t> used(rule.size(), 0);
	std::vector<std::optional<size_t>> of(rows.size());
	for (size_t i = 0; i < rows.size(); i++) {
		const QuotaRow &r = rows[i];
		of[i] = groups.group_of(r.mac, r.name.empty() ? std::nullopt
							    : std::optional<std::string>(r.name));
		// A host whose group has no rule is treated as ungrouped and keeps its own quota.
		if (of[i] && rule[*of[i]])
			used[*of[i]] += r.used;
		else
			of[i].reset();
	}
	// A second pass, because a group's total is known only once all rows are added up: members
	// using 3 and 4 GB both get group_used 7 GB.
	for (size_t i = 0; i < rows.size(); i++) {
		if (!of[i])
			continue;
		QuotaRow &r = rows[i];
		r.group = groups.groups()[*of[i]].name;
		r.group_used = used[*of[i]];
		r.quota = rule[*of[i]]->limit;
		r.actions = rule[*of[i]]->actions;
	}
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

namespace {

// A host's place among the rows: its MAC as a number, whose order is that
// of the text for the listing's form (uppercase, ':'), so the hosts of the
// history, the quota file and the listing are merged without comparing
// text. Any other form sorts after those, by its text.
struct Entry {
	// Views text held elsewhere, so an entry must not outlive its source.
	uint64_t key;
	std::string_view mac;
	uint64_t used = 0;
	const Rule *own = nullptr; // its MAC's line
};

constexpr uint64_t not_listed_form = ~uint64_t(0);

// Twelve hex digits make 48 bits, so a real key never equals not_listed_form. "00:00:00:00:01:0A"
// gives 0x10A; the same MAC in lowercase gives not_listed_form.
uint64_t mac_key(std::string_view mac)
{
	if (mac.size() != 17)
		return not_listed_form;
	uint64_t n = 0;
	for (size_t i = 0; i < 17; ++i) {
		char c = mac[i];
		if (i % 3 == 2) {
			if (c != ':')
				return not_listed_form;
			continue;
		}
		unsigned v;
		if (c >= '0' && c <= '9')
			v = unsigned(c - '0');
		else if (c >= 'A' && c <= 'F')
			v = unsigned(c - 'A' + 10);
		else
			return not_listed_form;
		n = n << 4 | v;
	}
	return n;
}

bool before(const Entry &a, const Entry &b)
{
	if (a.key != b.key)
		return a.key < b.key;
	return a.key == not_listed_form && a.mac < b.mac;
}

// Must agree with before: two entries are the same exactly when neither sorts before the other,
// which puts duplicates side by side after a merge.
bool same(const Entry &a, const Entry &b)
{
	return a.key == b.key && (a.key != not_listed_form || a.mac == b.mac);
}

void sort(std::vector<Entry> &v)
{
	if (!std::is_sorted(v.begin(), v.end(), before))
		std::sort(v.begin(), v.end(), before);
}

} // namespace

std::vector<QuotaRow> quota_rows(History &history, const Quotas &quotas, const Period &period,
				 std::time_t now,
				 const std::function<std::string(const std::string &)> &name_of,
				 const std::vector<std::string_view> &listed, bool with_days)
{
	// The period's end is exclusive: one ending at midnight has the day before as its last day.
	std::string last_day = date_of(period.end - 1);
	std::vector<Entry> used, own, seen;
	const auto &span = history.span_use_sorted(period.first_day, last_day);
	used.reserve(span.size());
	for (const auto &[mac, bytes] : span)
		used.push_back(Entry{mac_key(mac), mac, bytes, nullptr});
	quotas.each_mac([&](std::string_view mac, const Rule &rule) {
		own.push_back(Entry{mac_key(mac), mac, 0, &rule});
	});
	seen.reserve(listed.size());
	for (std::string_view mac : listed)
		seen.push_back(Entry{mac_key(mac), mac, 0, nullptr});
	// std::merge needs both inputs in the order of before.
	sort(used);
	sort(own);
	sort(seen);
	std::vector<Entry> two, all;
	two.reserve(used.size() + own.size());
	std::merge(used.begin(), used.end(), own.begin(), own.end(), std::back_inserter(two), before);
	all.reserve(two.size() + seen.size());
	std::merge(two.begin(), two.end(), seen.begin(), seen.end(), std::back_inserter(all), before);
	// One entry per host: the use is the history's alone, the rule its
	// MAC line's.
	size_t n = 0;
	// Compacts in place; n never passes i, so no unread entry is overwritten. A host in all three
	// lists, with 500 bytes, then 0 and a rule, then 0, becomes one entry of 500 bytes with that
	// rule.
	for (size_t i = 0; i < all.size(); ++i) {
		if (n > 0 && same(all[n - 1], all[i])) {
			all[n - 1].used += all[i].used;
			if (all[i].own)
				all[n - 1].own = all[i].own;
			continue;
		}
		all[n++] = all[i];
	}
	all.resize(n);
	// Rows by the MAC's text.
	auto by_text = [](const Entry &a, const Entry &b) { return a.mac < b.mac; };
	// Only MACs in another form can break text order here: by key they come last, though "00-11"
	// sorts before "AA:" as text.
	if (!std::is_sorted(all.begin(), all.end(), by_text))
		std::sort(all.begin(), all.end(), by_text);

	std::vector<std::string_view> macs;
	macs.reserve(all.size());
	for (const Entry &e : all)
		macs.push_back(e.mac);
	std::vector<std::string_view> last_names = history.last_names(macs);

	std::vector<QuotaRow> out(all.size());
	bool any_over = false;
	for (size_t i = 0; i < all.size(); ++i) {
		QuotaRow &r = out[i];
		r.mac.assign(all[i].mac);
		r.used = all[i].used;
		r.name = name_of(r.mac);
		// The name is settled before the rule is chosen, so a rule by name also reaches a host
		// known only from the history. A rule for the MAC itself comes first.
		if (r.name.empty())
			r.name.assign(last_names[i]);
		const Rule &rule = all[i].own ? *all[i].own : quotas.rule_by_name(r.name);
		r.quota = rule.limit;
		r.actions = rule.actions;
		// Use above zero is required, so an unused host with a zero quota does not cause the daily
		// history to be read.
		any_over = any_over || (r.quota && r.used >= *r.quota && r.used > 0);
	}
	if (!with_days)
		return out;

	// The day a host over its quota reached it, from the period's days: read
	// only when there is such a host.
	std::map<std::string, std::vector<std::pair<std::string, uint64_t>>> days;
	if (any_over)
		for (const UsageRow &u :
		     history.usage(UsageBy::day, 1, {}, UsageRange{period.first_day, last_day, 0}).rows)
			days[u.mac].emplace_back(u.period, u.down + u.up);

	// At least one second, so the rate below never divides by zero at the period's very start.
	double elapsed = (double)std::max<std::time_t>(1, now - period.start);
	for (QuotaRow &r : out) {
		if (r.quota && r.used > 0 && !r.group) {
			if (r.used >= *r.quota) {
				uint64_t sum = 0;
				// The first day whose running total reaches the quota: 40, 50 and 30 against 100
				// give the third day. This relies on the days coming in date order.
				for (const auto &[day, bytes] : days[r.mac])
					if ((sum += bytes) >= *r.quota) {
						r.full_on = day;
						break;
					}
				// The daily rows may add up to less than the quota; today then stands in.
				if (!r.full_on)
					r.full_on = date_of(now);
			} else {
				// Projects the average rate so far: 20 GB of 50 used in 10 days leaves 30 GB at 2
				// GB a day, so 15 days from now. The date may lie beyond the period's end.
				double rate = (double)r.used / elapsed;
				double left = (double)(*r.quota - r.used) / rate;
				// Keeps tiny rates from giving a time too large to convert; the day is then left
				// unset.
				if (left < 1e11)
					r.full_on = date_of(now + (std::time_t)left);
			}
		}
	}
	return out;
}

namespace {

nlohmann::ordered_json action_json(const Action &a)
{
	nlohmann::ordered_json j;
	j["action"] = action_kind(a.kind);
	// Null for every kind but throttle, so the key is present in each action.
	j["rate"] = a.kind == Action::Kind::throttle ? nlohmann::ordered_json(a.rate) : nullptr;
	j["percent"] = a.percent;
	return j;
}

} // namespace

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
		j["first_day"] = period.first_day;
		j["last_day"] = date_of(period.end - 1);
		auto actions = nlohmann::ordered_json::array();
		for (const Action &x : r.actions)
			actions.push_back(action_json(x));
		j["actions"] = std::move(actions);
		j["enforced"] = r.enforced ? action_json(*r.enforced) : nullptr;
		// a group's quota: the group, and its use the quota is judged by
		j["group"] = r.group ? nlohmann::ordered_json(*r.group) : nullptr;
		j["group_used"] = r.group ? nlohmann::ordered_json(r.group_used) : nullptr;
		a.push_back(std::move(j));
	}
	// A host name that is not valid UTF-8 gets replacement characters; the default handler would
	// throw.
	return a.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Appends to out without clearing it, so the text can follow other metrics.
void quota_metrics(std::string &out, const std::vector<QuotaRow> &rows, const Period &period,
		   bool enforcing)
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
	if (!enforcing)
		return;
	out += "# HELP quorvane_host_enforced 1 for a host whose quota action is in force.\n"
	       "# TYPE quorvane_host_enforced gauge\n";
	// The sample is 1 or absent, never 0; the action is carried by a label.
	for (const QuotaRow &r : rows)
		if (r.enforced) {
			out += "quorvane_host_enforced{mac=\"";
			out += r.mac;
			out += "\",action=\"";
			out += action_kind(r.enforced->kind);
			out += "\"} 1\n";
		}
}

} // namespace serve
