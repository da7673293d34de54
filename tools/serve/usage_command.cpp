// quorvane usage: the bytes each host moved per day or per billing month,
// from the history 'quorvane serve' keeps.
#include <cstdio>
#include <cstdlib>

#include "command.h"
#include "groups.h"
#include "defaults.h"
#include "history.h"
#include "quota_report.h"
#include "mac.h"
#include "names.h"
#include "sources.h"
#include "usage_report.h"

namespace serve {
namespace {

// Checks the options of the usage command and prints either the bytes in the history or, with
// --quotas, each host's use against its quota. run parses and validates, hands the quota case to
// quota_report and carries on itself with the other. Both routes build the whole output as one
// string and write it last, so a failed load leaves no partial table on stdout; warnings and
// errors go through qv::complain. The exit status is 2 for refused arguments, 1 when groups,
// quotas or history fail to load and 0 once the output is written.
const char help[] =
	"usage: quorvane usage [--by day|month|hour] [--since WHEN] [--month-start DAY]\n"
	"                      [--mac MAC] [--by-group] [--groups FILE] [--json] [--raw]\n"
	"                      [--db FILE] [name files]\n"
	"       quorvane usage --quotas FILE [--over PERCENT] [--month-start DAY]\n"
	"                      [--json] [--raw] [--db FILE] [name files]\n"
	"\n"
	"Per host, the bytes downloaded and uploaded in each day or month, from the\n"
	"history of 'quorvane serve' (what it wrote at its last commit). Days are\n"
	"local dates; the history keeps hours for 45 days and days for 2 years.\n"
	"A host is named by the name files given, else by the last name serve saw.\n"
	"\n"
	"  --by day|month|hour  one row per host and day (the default), month or\n"
	"                     local hour (the hours of the last 45 days are kept)\n"
	"  --since WHEN       from WHEN on: YYYY-MM-DD, YYYY-MM-DDTHH:MM (local time)\n"
	"                     or N h (N hours ago); by hour the last 48 h by default\n"
	"  --month-start DAY  months begin on this day (1-31; a short month's last\n"
	"                     day when it has fewer): a billing period\n"
	"  --mac MAC          this host only\n"
	"  --by-group         one row per group and period, its members' bytes added\n"
	"                     up, and one for the hosts in no group; --json gives\n"
	"                     [{\"period\", \"group\", \"hosts\", \"members\", \"down\", \"up\"}]\n"
	"  --groups FILE      the groups (/etc/quorvane/groups; none when absent)\n"
	"  --json             [{\"period\", \"mac\", \"name\", \"down\", \"up\"}, ...]:\n"
	"                     period is the period's first day, YYYY-MM-DD (by hour\n"
	"                     YYYY-MM-DD HH:MM, and \"hour\", its start in seconds\n"
	"                     since the epoch, after it)\n"
	"  --raw              exact bytes in the table\n"
	"  --quotas FILE      instead, this period's use of every host with a quota:\n"
	"                     use, quota, percent, and the day it is full at the\n"
	"                     period's average daily use so far, as of serve's last\n"
	"                     commit (the table says when); --json gives\n"
	"                     [{\"mac\", \"name\", \"used\", \"quota\", \"percent\", \"full_on\",\n"
	"                     \"action\"}]; where a line names actions, the one its use\n"
	"                     calls for (as serve --enforce puts it into effect)\n"
	"  --over PERCENT     with --quotas: only hosts at or above PERCENT of theirs\n"
	"                     (100: the hosts over quota; 0 for every host)\n"
	"  --db FILE          the history (/var/lib/quorvane/history.db)\n"
	"  --arp, --ethers, --leases, --aliases FILE   where names come from\n";

// Collects the rows first, then warnings, and only then filters by over. Quotas and history are
// read inside one try, so an exception from either becomes a message and status 1.
int quota_report(const std::string &db, const std::string &quota_file, int month_start, double over,
		 bool json, bool raw, const qv::Sources &sources, const std::string &groups_file)
{
	std::string groups_error;
	auto groups = qv::load_groups(groups_file, groups_error);
	if (!groups) {
		qv::complain(groups_error);
		return 1;
	}
	std::vector<std::string> warnings;
	qv::HostNames names = qv::load_names(sources.name_files(), warnings);
	std::vector<QuotaRow> rows;
	Period period;
	std::optional<std::time_t> as_of;
	// Taken once, so that the period, the projected full day and the age printed under the table
	// all refer to the same instant.
	std::time_t now = std::time(nullptr);
	try {
		Quotas quotas = Quotas::load(quota_file);
		History history(db, true);
		as_of = history.last_reading_time();
		period = period_at(now, month_start);
		// The callback gives an empty string for a MAC the name files do not name, and quota_rows
		// gets that rather than a missing value.
		rows = quota_rows(history, quotas, period, now,
				  [&](const std::string &m) {
					  const qv::HostNaming *n = names.find(m);
					  return n && n->name ? *n->name : std::string();
				  },
				  {});
		group_quotas(rows, quotas, *groups);
		// Every name a quota line could rightly refer to: the named rows and all groups. What
		// unknown_names returns for this list becomes a warning, not an error.
		std::vector<std::string> known;
		for (const QuotaRow &r : rows)
			if (!r.name.empty())
				known.push_back(r.name);
		for (const qv::Group &g : groups->groups())
			known.push_back(g.name);
		for (const auto &w : quotas.unknown_names(known))
			warnings.push_back(w);
	} catch (const std::exception &e) {
		qv::complain(e.what());
		return 1;
	}
	for (const auto &w : warnings)
		qv::complain("warning: " + w);
	// Has to come after the check for unknown names: a host dropped here for being under the
	// percentage is still a known one. Rows without a quota go whatever over is, even at 0.
	std::erase_if(rows, [&](const QuotaRow &r) { return !r.quota || !r.at_least(over); });
	std::string out = json ? quota_usage_json(rows) : quota_usage_table(rows, raw, over, as_of, now);
	std::fwrite(out.data(), 1, out.size(), stdout);
	return 0;
}

// WHEN as --since takes it: an instant, or nothing when it is none of the
// forms.
std::optional<std::time_t> parse_since(const std::string &when, std::time_t now)
{
	// n receives from %n how many characters were read, and comparing it with the length refuses
	// trailing text. For 2024-05-01T10:30 the first pattern matches three fields but n is 10 of
	// 16, so the second pattern is tried.
	int y = 0, mo = 0, d = 0, h = 0, mi = 0, n = 0;
	std::tm tm{};
	if (std::sscanf(when.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3 &&
	    (size_t)n == when.size()) {
	} else if (std::sscanf(when.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &y, &mo, &d, &h, &mi, &n) == 5 &&
		   (size_t)n == when.size()) {
	} else {
		char *end = nullptr;
		long hours = std::strtol(when.c_str(), &end, 10);
		std::string unit = end ? std::string(end) : "";
		// Accepts 48h and "48 h" but no other unit. The limit of 19200 hours also refuses the
		// LONG_MAX that strtol returns on overflow, so the multiplication below stays small.
		if (end == when.c_str() || hours < 0 || hours > 24L * 800 ||
		    (unit != "h" && unit != " h"))
			return std::nullopt;
		// Elapsed hours, not calendar ones: across a clock change 24h is still 86400 seconds back.
		return now - hours * 3600;
	}
	if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || y < 1970)
		return std::nullopt;
	tm.tm_year = y - 1900;
	tm.tm_mon = mo - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	tm.tm_min = mi;
	// Lets mktime work out whether summer time applies on that date; a 0 here would read summer
	// times as standard time. With a date alone, hour and minute are still 0, which means local
	// midnight.
	tm.tm_isdst = -1;
	std::time_t t = std::mktime(&tm);
	if (t == (std::time_t)-1)
		return std::nullopt;
	return t;
}

// The order of the checks matters: those on --by, --month-start and --over come before the quota
// route branches off, those on --mac and --since after it.
int run(const std::vector<std::string> &argv)
{
	std::string by = "day", start = "1", mac, db = default_db, quota_file, over, since,
		    groups_file;
	bool json = false, raw = false, by_group = false;
	qv::Sources sources;
	qv::Args args;
	args.value("--by", &by);
	args.value("--since", &since);
	args.value("--month-start", &start);
	args.value("--mac", &mac);
	args.value("--db", &db);
	args.value("--quotas", &quota_file);
	args.value("--over", &over);
	args.flag("--by-group", &by_group);
	args.value("--groups", &groups_file);
	args.flag("--json", &json);
	args.flag("--raw", &raw);
	sources.add_options(args);
	if (std::string e = args.parse(argv, nullptr); !e.empty()) {
		qv::complain(e + " (see 'quorvane usage --help')");
		return 2;
	}
	if (by != "day" && by != "month" && by != "hour") {
		qv::complain("--by takes day, month or hour");
		return 2;
	}
	char *end = nullptr;
	long day = std::strtol(start.c_str(), &end, 10);
	// *end refuses trailing text such as 5x, and the range test refuses an empty or overflowing
	// number. It also makes the later casts of day to int lossless.
	if (start.empty() || *end || day < 1 || day > 31) {
		qv::complain("--month-start takes a day of the month, 1 to 31");
		return 2;
	}
	double over_percent = 100;
	if (!over.empty()) {
		char *e = nullptr;
		over_percent = std::strtod(over.c_str(), &e);
		// Written as !(x >= 0) because a NaN, which strtod accepts, fails every comparison and
		// would pass x < 0. The upper bound shuts out infinity.
		if (*e || !(over_percent >= 0) || over_percent > 1e9 || quota_file.empty()) {
			qv::complain("--over takes a percentage, with --quotas");
			return 2;
		}
	}
	// Everything after this return concerns the usage rows alone.
	if (!quota_file.empty())
		return quota_report(db, quota_file, (int)day, over_percent, json, raw, sources, groups_file);
	if (!mac.empty()) {
		auto m = qv::canonical_mac(mac);
		if (!m) {
			qv::complain(mac + " is not a MAC address");
			return 2;
		}
		// The history is asked for the canonical spelling, not for the one typed.
		mac = *m;
	}
	std::time_t now = std::time(nullptr);
	std::optional<std::time_t> from;
	if (!since.empty()) {
		from = parse_since(since, now);
		if (!from) {
			qv::complain("--since takes YYYY-MM-DD, YYYY-MM-DDTHH:MM or a number of hours "
				     "such as 48h");
			return 2;
		}
	} else if (by == "hour") {
		// Gives from a value on every hourly run without --since; the call to hourly below
		// dereferences it unchecked.
		from = now - 48 * 3600;
	}
	qv::Groups groups;
	// The groups file is read only when asked for, so a broken one does not stop a plain report.
	if (by_group) {
		std::string e;
		auto g = qv::load_groups(groups_file, e);
		if (!g) {
			qv::complain(e);
			return 1;
		}
		groups = std::move(*g);
	}
	std::vector<UsageRow> rows;
	std::vector<std::string> warnings;
	try {
		History history(db, true);
		// The hourly query takes its starting point as an argument. Day and month rows come
		// without one and are cut down after the query.
		if (by == "hour")
			rows = history.hourly(local_hour_start(*from), mac, &warnings);
		else
			rows = history.usage(by == "day" ? UsageBy::day : UsageBy::month, (int)day, mac,
					     &warnings);
	} catch (const HistoryError &e) {
		qv::complain(e.what());
		return 1;
	}
	if (from && by != "hour") {
		// the period that holds WHEN and those after it
		std::tm tm{};
		localtime_r(&*from, &tm);
		// With --by month --month-start 15 and --since 2024-05-10 the period holding WHEN began on
		// 2024-04-15, so that row is kept whole, although part of it lies before WHEN.
		auto first = period_start(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
					  by == "day" ? UsageBy::day : UsageBy::month, (int)day);
		// Comparing strings is enough, as YYYY-MM-DD sorts in date order: 2024-03-15 goes,
		// 2024-04-15 stays. If period_start gives no date, nothing is removed.
		std::erase_if(rows, [&](const UsageRow &r) { return first && r.period < *first; });
	}
	// Adds to the same list the history filled, so the loop below reports both kinds of warning
	// together.
	qv::HostNames names = qv::load_names(sources.name_files(), warnings);
	for (const auto &w : warnings)
		qv::complain("warning: " + w);
	std::string out;
	if (by_group) {
		auto grouped = group_usage(rows, groups, names);
		out = json ? group_usage_json(grouped, by == "hour", 2) : group_usage_table(grouped, raw);
	} else {
		out = json ? usage_json(rows, names, 2, by == "hour") : usage_table(rows, names, raw);
	}
	std::fwrite(out.data(), 1, out.size(), stdout);
	return 0;
}

const qv::Command command{"usage", "bytes per host or group and day, month or hour, from the history",
			  help, run};
// Must stay below command: objects in one source file are initialised in the order they are
// defined, and this one is built from it.
const qv::CommandRegistrar registrar(command);

} // namespace
} // namespace serve
