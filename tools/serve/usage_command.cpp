// quorvane usage: the bytes each host moved per day or per billing month,
// from the history 'quorvane serve' keeps.
#include <cstdio>
#include <cstdlib>

#include "command.h"
#include "defaults.h"
#include "history.h"
#include "mac.h"
#include "names.h"
#include "sources.h"
#include "usage_report.h"

namespace serve {
namespace {

const char help[] =
	"usage: quorvane usage [--by day|month] [--month-start DAY] [--mac MAC]\n"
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
	"  --db FILE          the history (/var/lib/quorvane/history.db)\n"
	"  --arp, --ethers, --leases, --aliases FILE   where names come from\n";

int run(const std::vector<std::string> &argv)
{
	std::string by = "day", start = "1", mac, db = default_db;
	bool json = false, raw = false;
	qv::Sources sources;
	qv::Args args;
	args.value("--by", &by);
	args.value("--month-start", &start);
	args.value("--mac", &mac);
	args.value("--db", &db);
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
