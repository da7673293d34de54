// quorvane usage: the bytes each host moved per day or per billing month,
// from the history 'quorvane serve' keeps.
#include <cstdio>
#include <cstdlib>

#include "command.h"
#include "defaults.h"
#include "history.h"
#include "quota_report.h"
#include "mac.h"
#include "names.h"
#include "sources.h"
#include "usage_report.h"

namespace serve {
namespace {

const char help[] =
	"usage: quorvane usage [--by day|month] [--month-start DAY] [--mac MAC]\n"
	"                      [--json] [--raw] [--db FILE] [name files]\n"
	"       quorvane usage --quotas FILE [--over PERCENT] [--month-start DAY]\n"
	"                      [--json] [--raw] [--db FILE] [name files]\n"
	"\n"
	"Per host, the bytes downloaded and uploaded in each day or month, from the\n"
	"history of 'quorvane serve' (what it wrote at its last commit). Days are\n"
	"local dates; the history keeps hours for 45 days and days for 2 years.\n"
	"A host is named by the name files given, else by the last name serve saw.\n"
	"\n"
	"  --by day|month     one row per host and day (the default) or month\n"
	"  --month-start DAY  months begin on this day (1-31; a short month's last\n"
	"                     day when it has fewer): a billing period\n"
	"  --mac MAC          this host only\n"
	"  --json             [{\"period\", \"mac\", \"name\", \"down\", \"up\"}, ...]:\n"
	"                     period is the period's first day, YYYY-MM-DD\n"
	"  --raw              exact bytes in the table\n"
	"  --quotas FILE      instead, this period's use of every host with a quota:\n"
	"                     use, quota, percent, and the day it is full at the\n"
	"                     period's average daily use so far, as of serve's last\n"
	"                     commit (the table says when); --json gives\n"
	"                     [{\"mac\", \"name\", \"used\", \"quota\", \"percent\", \"full_on\"}]\n"
	"  --over PERCENT     with --quotas: only hosts at or above PERCENT of theirs\n"
	"                     (100: the hosts over quota; 0 for every host)\n"
	"  --db FILE          the history (/var/lib/quorvane/history.db)\n"
	"  --arp, --ethers, --leases, --aliases FILE   where names come from\n";

int quota_report(const std::string &db, const std::string &quota_file, int month_start, double over,
		 bool json, bool raw, const qv::Sources &sources)
{
	std::vector<std::string> warnings;
	qv::HostNames names = qv::load_names(sources.name_files(), warnings);
	std::vector<QuotaRow> rows;
	Period period;
	std::optional<std::time_t> as_of;
	std::time_t now = std::time(nullptr);
	try {
		Quotas quotas = Quotas::load(quota_file);
		History history(db, true);
		as_of = history.last_reading_time();
		period = period_at(now, month_start);
		rows = quota_rows(history, quotas, period, now,
				  [&](const std::string &m) {
					  const qv::HostNaming *n = names.find(m);
					  return n && n->name ? *n->name : std::string();
				  },
				  {});
		std::vector<std::string> known;
		for (const QuotaRow &r : rows)
			if (!r.name.empty())
				known.push_back(r.name);
		for (const auto &w : quotas.unknown_names(known))
			warnings.push_back(w);
	} catch (const std::exception &e) {
		qv::complain(e.what());
		return 1;
	}
	for (const auto &w : warnings)
		qv::complain("warning: " + w);
	std::erase_if(rows, [&](const QuotaRow &r) { return !r.quota || !r.at_least(over); });
	std::string out = json ? quota_usage_json(rows) : quota_usage_table(rows, raw, over, as_of, now);
	std::fwrite(out.data(), 1, out.size(), stdout);
	return 0;
}

int run(const std::vector<std::string> &argv)
{
	std::string by = "day", start = "1", mac, db = default_db, quota_file, over;
	bool json = false, raw = false;
	qv::Sources sources;
	qv::Args args;
	args.value("--by", &by);
	args.value("--month-start", &start);
	args.value("--mac", &mac);
	args.value("--db", &db);
	args.value("--quotas", &quota_file);
	args.value("--over", &over);
	args.flag("--json", &json);
	args.flag("--raw", &raw);
	sources.add_options(args);
	if (std::string e = args.parse(argv, nullptr); !e.empty()) {
		qv::complain(e + " (see 'quorvane usage --help')");
		return 2;
	}
	if (by != "day" && by != "month") {
		qv::complain("--by takes day or month");
		return 2;
	}
	char *end = nullptr;
	long day = std::strtol(start.c_str(), &end, 10);
	if (start.empty() || *end || day < 1 || day > 31) {
		qv::complain("--month-start takes a day of the month, 1 to 31");
		return 2;
	}
	double over_percent = 100;
	if (!over.empty()) {
		char *e = nullptr;
		over_percent = std::strtod(over.c_str(), &e);
		if (*e || !(over_percent >= 0) || over_percent > 1e9 || quota_file.empty()) {
			qv::complain("--over takes a percentage, with --quotas");
			return 2;
		}
	}
	if (!quota_file.empty())
		return quota_report(db, quota_file, (int)day, over_percent, json, raw, sources);
	if (!mac.empty()) {
		auto m = qv::canonical_mac(mac);
		if (!m) {
			qv::complain(mac + " is not a MAC address");
			return 2;
		}
		mac = *m;
	}
	std::vector<UsageRow> rows;
	std::vector<std::string> warnings;
	try {
		History history(db, true);
		rows = history.usage(by == "day" ? UsageBy::day : UsageBy::month, (int)day, mac,
				     &warnings);
	} catch (const HistoryError &e) {
		qv::complain(e.what());
		return 1;
	}
	qv::HostNames names = qv::load_names(sources.name_files(), warnings);
	for (const auto &w : warnings)
		qv::complain("warning: " + w);
	std::string out = json ? usage_json(rows, names, 2) : usage_table(rows, names, raw);
	std::fwrite(out.data(), 1, out.size(), stdout);
	return 0;
}

const qv::Command command{"usage", "bytes per host and day or month, from the history", help, run};
const qv::CommandRegistrar registrar(command);

} // namespace
} // namespace serve
