#include "service.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "export.h"
#include "http_request.h"
#include "mac.h"
#include "metrics.h"
#include "quota_report.h"
#include "usage_report.h"

namespace serve {

// Starts from nothing allowed and opens scripts, styles, images and connections to this server
// alone. Inline scripts and styles are blocked too, so the page has to keep them in files of their
// own.
const char *const page_csp = "default-src 'none'; script-src 'self'; style-src 'self'; "
			     "img-src 'self'; connect-src 'self'; base-uri 'none'; "
			     "form-action 'none'; frame-ancestors 'none'";

namespace {

const char json_type[] = "application/json";

HttpResponse json_response(const nlohmann::ordered_json &j, int status = 200)
{
	// With the replace handler, bytes that are not valid UTF-8, in a host name for instance,
	// become replacement characters; the default handler would throw and lose the whole answer.
	return HttpResponse{status, json_type,
			    j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
				    "\n",
			    {},
			    {}};
}

HttpResponse error(int status, const std::string &text)
{
	return json_response({{"error", text}}, status);
}

// The query parameters of each path that takes any; every other path served
// takes none. Anything else is refused rather than ignored, so a mistyped
// filter is not taken for no filter.
std::string parameter_error(const HttpRequest &req)
{
	static const std::map<std::string, std::vector<std::string>> takes = {
		{"/api/recent", {"mac"}},
		{"/api/usage", {"by", "month_start", "mac", "from", "to", "limit", "group", "since"}},
	};
	if (req.query.empty())
		return {};
	auto it = takes.find(req.path);
	if (it == takes.end())
		return req.path + " takes no parameters";
	for (const auto &kv : req.query)
		if (std::find(it->second.begin(), it->second.end(), kv.first) == it->second.end()) {
			std::string list;
			for (const std::string &n : it->second)
				list += (list.empty() ? "" : ", ") + n;
			return "unknown parameter " + shown(kv.first) + " (" + req.path + " takes " + list + ")";
		}
	return {};
}

// YYYY-MM-DD of a day that exists.
bool is_date(const std::string &s)
{
	if (s.size() != 10 || s[4] != '-' || s[7] != '-')
		return false;
	for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
		if (s[i] < '0' || s[i] > '9')
			return false;
	return period_start(std::stoi(s.substr(0, 4)), std::stoi(s.substr(5, 2)),
			    std::stoi(s.substr(8, 2)), UsageBy::day, 1)
		.has_value();
}

nlohmann::ordered_json series_json(const Series &s)
{
	return {{"time", s.time}, {"down", s.down}, {"up", s.up}};
}

} // namespace

// The history is borrowed, must outlive the service and may be null.
Service::Service(qv::Sources sources, History *history)
	: sources_(std::move(sources)), history_(history)
{
}

void Service::tick()
{
	std::vector<std::string> warnings;
	// The last reading's rows lend their strings' buffers to this one's.
	spare_rows_.resize(reading_.hosts.size());
	for (size_t i = 0; i < spare_rows_.size(); i++)
		spare_rows_[i] = std::move(reading_.hosts[i].row);
	reading_ = take_reading(sources_, warnings, &spare_rows_);
	metrics_stale_ = true;
	if (!reading_.ok)
		warnings.push_back(reading_.error);
	std::set<std::string> now(warnings.begin(), warnings.end());
	for (const auto &w : now)
		if (!said_.count(w))
			std::fprintf(stderr, "quorvane serve: %s\n", w.c_str());
	said_ = std::move(now);
	if (quota_names_unchecked_)
		check_quota_names();
	if (!reading_.ok)
		return;
	recent_.add(reading_.time, reading_.hosts);
	group_counters_.update(reading_.hosts, groups_);
	// before the history learns this reading's hosts
	new_host_events();
	if (history_) {
		// Kept from one reading to the next and filled in place: its
		// strings keep their buffers, so a reading allocates none.
		std::vector<Counters> &c = counters_;
		c.resize(reading_.hosts.size());
		for (size_t i = 0; i < c.size(); i++) {
			const qv::Host &h = reading_.hosts[i];
			c[i].mac = h.row.mac;
			c[i].rx_bytes = h.row.rx_bytes;
			c[i].tx_bytes = h.row.tx_bytes;
			c[i].online_timer = h.row.online_timer;
			if (h.name)
				c[i].name = *h.name;
			else
				c[i].name.clear();
		}
		Moment now = moment_now();
		now.wall = reading_.time;
		history_->record(now, c);
	}
	enforce_now();
	threshold_events();
	events_started_ = events_ != nullptr;
}

// A host first seen: not in a reading since the server started, nor in the
// history; the table full, where it was not in the reading before.
void Service::new_host_events()
{
	if (!events_)
		return;
	for (const qv::Host &h : reading_.hosts) {
		if (!seen_.insert(h.row.mac).second)
			continue;
		if (!events_started_ || (history_ && history_->known(h.row.mac)))
			continue;
		auto g = group_of(h);
		events_->post({{"event", "host_new"},
			       {"time", reading_.time},
			       {"mac", h.row.mac},
			       {"name", h.name ? nlohmann::ordered_json(*h.name) : nullptr},
			       {"ipv4", h.ipv4 ? nlohmann::ordered_json(*h.ipv4) : nullptr},
			       {"private", qv::is_private_mac(h.row.mac)},
			       {"group", g ? nlohmann::ordered_json(*g) : nullptr}});
	}
	bool full = reading_.stats && reading_.stats->full();
	if (full && !was_full_ && events_started_)
		events_->post({{"event", "table_full"},
			       {"time", reading_.time},
			       {"hosts", reading_.stats->hosts},
			       {"max_hosts", reading_.stats->max_hosts},
			       {"refused", reading_.stats->refused}});
	was_full_ = full;
}

// A host's use of the period crossing 90 % or 100 % of its quota; once per
// threshold and period.
void Service::threshold_events()
{
	if (!events_ || !quotas_ || !history_)
		return;
	Period period = period_at(reading_.time, month_start_);
	if (period.first_day != levels_period_) {
		levels_period_ = period.first_day;
		levels_.clear();
	}
	std::set<std::string> groups_done;
	for (const QuotaRow &r : quota_rows_now()) {
		if (!r.quota)
			continue;
		// a group's quota: one event for the group, not one a member
		if (r.group && !groups_done.insert(*r.group).second)
			continue;
		auto p = r.percent();
		int level = !p ? (r.judged() > 0 ? 100 : 0) : *p >= 100 ? 100 : *p >= 90 ? 90 : 0;
		int &before = levels_[r.group ? "group " + *r.group : r.mac];
		if (level > before && events_started_) {
			std::optional<std::string> group = r.group;
			if (!group) {
				const qv::HostNaming *n = reading_.names.find_listed(r.mac);
				auto g = groups_.group_of(r.mac, n ? n->name : std::nullopt);
				if (g)
					group = groups_.groups()[*g].name;
			}
			auto text = [](const std::optional<std::string> &v) {
				return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
			};
			events_->post({{"event", "quota"},
				       {"time", reading_.time},
				       {"mac", r.group ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.mac)},
				       {"name", r.group || r.name.empty() ? nlohmann::ordered_json(nullptr)
									  : nlohmann::ordered_json(r.name)},
				       {"group", text(group)},
				       {"threshold", level},
				       {"percent", p ? nlohmann::ordered_json(std::round(*p * 10) / 10)
						     : nlohmann::ordered_json(nullptr)},
				       {"used", r.judged()},
				       {"quota", *r.quota},
				       {"period", period.first_day}});
		}
		before = level;
	}
}

HttpResponse Service::handle(const HttpRequest &req) const
{
	HttpResponse res;
	if (req.path == "/metrics")
		res = HttpResponse{200, metrics_content_type, {}, {}, metrics()};
	else if (req.path == "/api/hosts")
		res = api_hosts();
	else if (req.path == "/api/recent")
		res = api_recent(req);
	else if (req.path == "/api/usage")
		res = api_usage(req);
	else if (req.path == "/api/quotas")
		res = api_quotas();
	else if (req.path == "/api/groups")
		res = api_groups();
	else if (const Asset *a = find_asset(req.path))
		res = HttpResponse{200, a->type, std::string((const char *)a->data, a->size), {}, {}};
	else
		res = HttpResponse{404, "text/plain; charset=utf-8", "not found\n", {}, {}};
	// Checked once the path is known to be served: a path that is not
	// is not echoed back.
	if (res.status != 404)
		if (std::string e = parameter_error(req); !e.empty())
			res = error(400, e);
	res.headers.emplace_back("Content-Security-Policy", page_csp);
	res.headers.emplace_back("Referrer-Policy", "no-referrer");
	res.headers.emplace_back("X-Frame-Options", "DENY");
	return res;
}

std::shared_ptr<const std::string> Service::metrics() const
{
	if (metrics_stale_) {
		// The buffer's capacity is kept for the next reading unless a
		// connection still sends its text.
		if (!metrics_ || metrics_.use_count() > 1)
			metrics_ = std::make_shared<std::string>();
		metrics_text(*metrics_, reading_.hosts, reading_.ok,
			     reading_.stats ? &*reading_.stats : nullptr);
		if (quotas_ && history_) {
			auto rows = quota_rows_now();
			// two lines a host at most: grown once here rather than
			// copied over as it fills
			metrics_->reserve(metrics_->size() + 1024 + rows.size() * 2 * 64);
			quota_metrics(*metrics_, rows, period_at(reading_.time, month_start_),
				      enforcer_ != nullptr);
		}
		if (reading_.ok)
			group_counters_.metrics(*metrics_);
		metrics_stale_ = false;
	}
	return metrics_;
}

HttpResponse Service::api_hosts() const
{
	nlohmann::ordered_json j;
	j["time"] = reading_.time;
	j["period"] = 2;
	j["ok"] = reading_.ok;
	j["error"] = reading_.ok ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(reading_.error);
	auto hosts = nlohmann::ordered_json::array();
	for (const qv::Host &h : reading_.hosts) {
		auto hj = qv::host_json(h);
		auto g = group_of(h);
		hj["group"] = g ? nlohmann::ordered_json(*g) : nullptr;
		hosts.push_back(std::move(hj));
	}
	j["hosts"] = std::move(hosts);
	if (reading_.stats) {
		const qv::TableStats &s = *reading_.stats;
		j["table"] = {{"hosts", s.hosts},         {"max_hosts", s.max_hosts},
			      {"full", s.full()},          {"refused", s.refused},
			      {"no_memory", s.no_memory},  {"arp_miss", s.arp_miss},
			      {"log_suppressed", s.log_suppressed}};
	} else {
		j["table"] = nullptr;
	}
	return json_response(j, reading_.ok ? 200 : 503);
}

HttpResponse Service::api_recent(const HttpRequest &req) const
{
	nlohmann::ordered_json j;
	j["period"] = 2;
	j["total"] = series_json(recent_.total());
	// A valid MAC that is not in the window is no error: its series is all zeros, as long as the
	// total's.
	if (auto it = req.query.find("mac"); it != req.query.end()) {
		auto mac = qv::canonical_mac(it->second);
		if (!mac)
			return error(400, "mac is not a MAC address");
		j["mac"] = *mac;
		j["host"] = series_json(recent_.host(*mac));
	}
	return json_response(j);
}

HttpResponse Service::api_usage(const HttpRequest &req) const
{
	if (!history_)
		return error(404, "this server keeps no history (started with --no-history)");
	// limit: the rows of a page, by day, month or hour alike
	const std::string limit_error =
		"limit must be a number of rows, 1 to " + std::to_string(usage_page_rows);
	auto page_limit = [&](size_t &limit) {
		auto it = req.query.find("limit");
		if (it == req.query.end())
			return true;
		const std::string &v = it->second;
		if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos ||
		    std::stoul(v) < 1 || std::stoul(v) > usage_page_rows)
			return false;
		limit = std::stoul(v);
		return true;
	};
	UsageBy by = UsageBy::day;
	bool by_hour = false;
	if (auto it = req.query.find("by"); it != req.query.end()) {
		if (it->second == "month")
			by = UsageBy::month;
		else if (it->second == "hour")
			by_hour = true;
		else if (it->second != "day")
			return error(400, "by must be day, month or hour");
	}
	int month_start = month_start_;
	if (auto it = req.query.find("month_start"); it != req.query.end()) {
		const std::string &v = it->second;
		if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos ||
		    std::stoi(v) < 1 || std::stoi(v) > 31)
			return error(400, "month_start must be a day of the month, 1 to 31");
		month_start = std::stoi(v);
	}
	std::string mac;
	if (auto it = req.query.find("mac"); it != req.query.end()) {
		auto m = qv::canonical_mac(it->second);
		if (!m)
			return error(400, "mac is not a MAC address");
		mac = *m;
	}
	bool by_group = false;
	if (auto it = req.query.find("group"); it != req.query.end()) {
		if (it->second != "0" && it->second != "1")
			return error(400, "group must be 0 or 1");
		by_group = it->second == "1";
	}
	std::time_t since = reading_.time - 48 * 3600;
	if (auto it = req.query.find("since"); it != req.query.end()) {
		const std::string &v = it->second;
		if (!by_hour || v.empty() || v.size() > 12 ||
		    v.find_first_not_of("0123456789") != std::string::npos)
			return error(400, "since takes seconds since the epoch, with by=hour");
		since = (std::time_t)std::stoll(v);
	}
	if (by_hour) {
		for (const char *key : {"from", "to"})
			if (req.query.count(key))
				return error(400, std::string(key) + " is for by=day or by=month: by=hour takes since");
		size_t limit = usage_page_rows;
		if (!page_limit(limit))
			return error(400, limit_error);
		std::optional<std::time_t> later;
		auto rows = history_->hourly(local_hour_start(since), mac, nullptr, limit, &later);
		std::string later_json = later ? std::to_string(*later) : "null";
		if (!by_group) {
			// Written directly, as a page of days is: 48 hours of every
			// host is as many rows as a page.
			std::string out;
			out.reserve(256 + rows.size() * 112);
			out += "{\"by\":\"hour\",\"month_start\":" + std::to_string(month_start) +
			       ",\"since\":" + std::to_string(local_hour_start(since)) +
			       ",\"later\":" + later_json + ",\"group\":false,\"rows\":";
			append_usage_json(out, rows, reading_.names, true);
			out += "}\n";
			return HttpResponse{200, json_type, std::move(out), {}, {}};
		}
		nlohmann::ordered_json j;
		j["by"] = "hour";
		j["month_start"] = month_start;
		j["since"] = local_hour_start(since);
		j["later"] = later ? nlohmann::ordered_json(*later) : nlohmann::ordered_json(nullptr);
		j["group"] = by_group;
		j["rows"] = group_usage_array(group_usage(rows, groups_, reading_.names), true);
		return json_response(j);
	}
	UsageRange range;
	range.max_rows = usage_page_rows;
	for (auto [key, day] : {std::pair{"from", &range.from}, std::pair{"to", &range.to}})
		if (auto it = req.query.find(key); it != req.query.end()) {
			if (!is_date(it->second))
				return error(400, std::string(key) + " must be a date, YYYY-MM-DD");
			*day = it->second;
		}
	if (!range.from.empty() && !range.to.empty() && range.from > range.to)
		return error(400, "from is after to");
	if (!page_limit(range.max_rows))
		return error(400, limit_error);
	UsagePage page = history_->usage(by, month_start, mac, range);
	if (by_group) {
		nlohmann::ordered_json j;
		j["by"] = by == UsageBy::day ? "day" : "month";
		j["month_start"] = month_start;
		auto date = [](const std::string &v) {
			return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v);
		};
		j["from"] = date(range.from);
		j["to"] = date(range.to);
		j["earlier"] = date(page.earlier.value_or(""));
		j["group"] = true;
		j["rows"] = group_usage_array(group_usage(page.rows, groups_, reading_.names), false);
		return json_response(j);
	}
	std::string out;
	out.reserve(256 + page.rows.size() * 96);
	out += "{\"by\":\"";
	out += by == UsageBy::day ? "day" : "month";
	out += "\",\"month_start\":" + std::to_string(month_start);
	auto date = [&](const char *key, const std::string &v) {
		out += ",\"";
		out += key;
		out += v.empty() ? "\":null" : "\":\"" + v + "\"";
	};
	date("from", range.from);
	date("to", range.to);
	date("earlier", page.earlier.value_or(""));
	out += ",\"rows\":";
	append_usage_json(out, page.rows, reading_.names);
	out += "}\n";
	return HttpResponse{200, json_type, std::move(out), {}, {}};
}

std::optional<std::string> Service::group_of(const qv::Host &h) const
{
	auto g = groups_.group_of(h.row.mac, h.name);
	return g ? std::optional<std::string>(groups_.groups()[*g].name) : std::nullopt;
}

// The groups now: each with its members' rates and listing counters added
// up, the counters of /metrics (which do not go back when a member leaves)
// and its members' MACs; a group without a member in the table is there too.
HttpResponse Service::api_groups() const
{
	std::map<std::string, std::vector<const qv::Host *>> members;
	for (const qv::Host &h : reading_.hosts)
		if (auto g = group_of(h))
			members[*g].push_back(&h);
	auto groups = nlohmann::ordered_json::array();
	const auto &counters = group_counters_.totals();
	for (const qv::Group &g : groups_.groups()) {
		nlohmann::ordered_json j;
		j["group"] = g.name;
		uint64_t rx = 0, tx = 0, rx_rate = 0, tx_rate = 0;
		auto macs = nlohmann::ordered_json::array();
		for (const qv::Host *h : members[g.name]) {
			rx += h->row.rx_bytes;
			tx += h->row.tx_bytes;
			rx_rate += h->row.rx_rate;
			tx_rate += h->row.tx_rate;
			macs.push_back(h->row.mac);
		}
		j["hosts"] = macs.size();
		j["rx_bytes"] = rx;
		j["tx_bytes"] = tx;
		j["rx_rate"] = rx_rate;
		j["tx_rate"] = tx_rate;
		auto c = counters.find(g.name);
		j["download_bytes_total"] = c == counters.end() ? 0 : c->second.down;
		j["upload_bytes_total"] = c == counters.end() ? 0 : c->second.up;
		j["members"] = std::move(macs);
		groups.push_back(std::move(j));
	}
	nlohmann::ordered_json j;
	j["time"] = reading_.time;
	j["groups"] = std::move(groups);
	return json_response(j);
}

} // namespace serve

namespace serve {

bool Service::load_groups(const std::string &file, std::string &error)
{
	auto g = qv::load_groups(file, error);
	if (!g)
		return false;
	std::vector<std::string> known;
	for (const qv::Host &h : reading_.hosts)
		if (h.name)
			known.push_back(*h.name);
	for (const auto &w : g->unknown_names(known))
		std::fprintf(stderr, "quorvane serve: warning: %s\n", w.c_str());
	groups_ = std::move(*g);
	metrics_stale_ = true;
	return true;
}

bool Service::load_quotas(const std::string &file, std::string &error)
{
	try {
		quotas_ = Quotas::load(file);
		metrics_stale_ = true;
		quota_names_unchecked_ = true;
		check_quota_names();
		enforce_now();
		return true;
	} catch (const QuotaError &e) {
		error = e.what();
		return false;
	}
}

void Service::check_quota_names()
{
	// Only a reading that read every name file knows which names are
	// missing: before one (a lease file not written yet) every name would
	// seem to be. A name is known when a name file has it, whether or not
	// the module has listed its host yet.
	if (!quotas_ || !reading_.names_read)
		return;
	quota_names_unchecked_ = false;
	std::vector<std::string> known;
	reading_.names.each([&](std::string_view, const qv::HostNaming &n) {
		if (n.name)
			known.push_back(*n.name);
	});
	// a line may name a group
	for (const qv::Group &g : groups_.groups())
		known.push_back(g.name);
	for (const auto &w : quotas_->unknown_names(known))
		std::fprintf(stderr, "quorvane serve: warning: %s\n", w.c_str());
}

bool Service::enforce(const std::string &nft, std::string &error)
{
	if (!quotas_ || !history_) {
		error = "--enforce needs --quotas";
		return false;
	}
	auto e = std::make_unique<Enforcer>(nft);
	if (!e->start(quota_rows_now(), error))
		return false;
	enforcer_ = std::move(e);
	metrics_stale_ = true;
	return true;
}

void Service::enforce_now()
{
	// A reading that failed holds no use: what is in force stays.
	if (!enforcer_ || !reading_.ok)
		return;
	// Without an action in the file nothing can be held: the rows are not
	// worked out at every reading for nothing.
	if (!quotas_->acts() && enforcer_->all().empty())
		return;
	enforcer_->update(quota_rows_now());
}

std::vector<QuotaRow> Service::quota_rows_now() const
{
	std::vector<std::string_view> listed;
	listed.reserve(reading_.hosts.size());
	for (const qv::Host &h : reading_.hosts)
		listed.push_back(h.row.mac);
	auto rows = quota_rows(
		*history_, *quotas_, period_at(reading_.time, month_start_), reading_.time,
		[&](const std::string &mac) {
			const qv::HostNaming *n = reading_.names.find_listed(mac);
			return n && n->name ? *n->name : std::string();
		},
		listed, false);
	group_quotas(rows, *quotas_, groups_);
	if (enforcer_)
		for (QuotaRow &r : rows)
			if (const Action *a = enforcer_->held(r.mac))
				r.enforced = *a;
	return rows;
}

HttpResponse Service::api_quotas() const
{
	// No host has a quota on a server without them: no rows, not an error,
	// so that the page asks without knowing.
	if (!quotas_ || !history_)
		return json_response(nlohmann::ordered_json::array());
	// quotas_json gives finished text, so it goes out as it is rather than through json_response.
	return HttpResponse{200, json_type,
			    quotas_json(quota_rows_now(), period_at(reading_.time, month_start_), -1),
			    {},
			    {}};
}

} // namespace serve
