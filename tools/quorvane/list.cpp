// quorvane list: one line per host, as a table, JSON or CSV.
#include <cstdio>
#include <unistd.h>

#include "command.h"
#include "export.h"
#include "groups.h"
#include "host_groups.h"
#include "mac.h"
#include "sources.h"
#include "table.h"

namespace qv {
namespace {

// Prints the host listing for the list command, which main also runs when no command is named. run
// parses the options, loads the hosts, filters them, optionally gathers them into groups, sorts,
// and builds the whole output as one string before writing it. Faults in the command line give
// status 2, and failures to load the groups or hosts give 1, both before anything is written. The
// command registers itself through the static objects at the end, whose order matters.
const char help[] =
	"usage: quorvane [list] [--raw] [--ipv6] [--sort FIELD] [--reverse] [--json | --csv]\n"
	"                      [--private] [--by-group] [--groups FILE] [SOURCES]\n"
	"\n"
	"One line per LAN host, busiest first (current down + up rate, then bytes).\n"
	"Down is towards the host (the listing's rx), up is from it (tx).\n"
	"\n"
	"Columns: NAME, ADDRESS (IPv4), MAC (a '*' after it: a private, locally\n"
	"administered address, most often a phone's randomised one), DOWN and UP\n"
	"(rate over the last 2 s),\n"
	"PEAK DOWN and PEAK UP (highest 2-second rates), DOWNLOADED and UPLOADED,\n"
	"ONLINE (time since the host was first seen) and IDLE (time since it last\n"
	"sent). The table fits the terminal's width, else $COLUMNS, else 80\n"
	"columns, by dropping the less useful columns.\n"
	"\n"
	"  --raw            exact integers: bytes, bytes per second, seconds\n"
	"  --ipv6           below each host's line, its IPv6 addresses from the\n"
	"                   neighbour table, one a line, in the ADDRESS column\n"
	"  --sort FIELD     rate (the default), down, up, peak-down, peak-up,\n"
	"                   downloaded, uploaded, total, online, idle, name, ip, mac;\n"
	"                   figures largest first, text in ascending order\n"
	"  --reverse        the opposite order\n"
	"  --json           an array of objects: mac, name, ipv4, ifname, is_ap, assoc,\n"
	"                   online_timer, ageing_timer, rx_bytes, tx_bytes, rx_rate,\n"
	"                   tx_rate, max_rx_rate, max_tx_rate, idle_seconds (exact\n"
	"                   integers; name and ipv4 null when unknown), private (true\n"
	"                   or false), and ipv6, an array of addresses, for a host with\n"
	"                   IPv6 neighbours\n"
	"  --csv            the same fields, with a header row (RFC 4180); private is\n"
	"                   1 or 0\n"
	"  --private        only the hosts with a private (locally administered) MAC\n"
	"  --by-group       each group of the groups file as one line, its rates and\n"
	"                   bytes its members' added up, with its members under it;\n"
	"                   hosts in no group on their own. JSON: an array of objects\n"
	"                   group (null for a host in no group), hosts, rx_bytes,\n"
	"                   tx_bytes, rx_rate, tx_rate and members (the hosts' objects);\n"
	"                   CSV: a group column first\n"
	"  --groups FILE    'GROUP MEMBER...' lines, a member a MAC or a host name\n"
	"                   (/etc/quorvane/groups; none when it does not exist)\n"
	"\n"
	"Sources:\n";

std::string full_help()
{
	return std::string(help) + sources_help;
}

int run(const std::vector<std::string> &argv)
{
	// These initial values are the defaults: parse writes through the pointers registered below,
	// so an option that is not given leaves its variable as set here.
	Sources sources;
	bool raw = false, reverse = false, json = false, csv = false, ipv6 = false;
	bool only_private = false, by_group = false;
	std::string groups_file;
	std::string sort = "rate";
	Args args;
	sources.add_options(args);
	args.flag("--raw", &raw);
	args.flag("--ipv6", &ipv6);
	args.flag("--reverse", &reverse);
	args.flag("--json", &json);
	args.flag("--csv", &csv);
	args.value("--sort", &sort);
	args.flag("--private", &only_private);
	args.flag("--by-group", &by_group);
	args.value("--groups", &groups_file);
	if (std::string e = args.parse(argv, nullptr); !e.empty()) {
		complain(e + " (see 'quorvane list --help')");
		return 2;
	}
	// The field is checked before any source is read, so a mistyped --sort ends with status 2
	// whatever the state of the module or the groups file.
	auto field = parse_sort_field(sort);
	if (!field) {
		complain("cannot sort by '" + sort + "' (see 'quorvane list --help')");
		return 2;
	}
	if (json && csv) {
		complain("--json and --csv exclude each other");
		return 2;
	}
	// Stays empty without --by-group. The groups file is read only with that option, so a faulty
	// one cannot make a plain listing fail.
	Groups groups;
	if (by_group) {
		std::string error;
		auto g = load_groups(groups_file, error);
		if (!g) {
			complain(error);
			return 1;
		}
		groups = std::move(*g);
	}
	auto hosts = load_hosts(sources);
	if (!hosts)
		return 1;
	// Filtering comes before grouping, so a group's sums cover only the hosts left: with one
	// private and one other member, only the private one counts.
	if (only_private)
		std::erase_if(*hosts, [](const Host &h) { return !is_private_mac(h.row.mac); });
	std::string out;
	if (by_group) {
		// The names are copied out here because group_hosts below takes the hosts by move; *hosts
		// must not be used after that call.
		std::vector<std::string> known;
		for (const Host &h : *hosts)
			if (h.name)
				known.push_back(*h.name);
		for (const auto &w : groups.unknown_names(known))
			complain("warning: " + w);
		auto grouped = group_hosts(std::move(*hosts), groups);
		sort_groups(grouped, *field, reverse);
		if (json) {
			out = groups_json(grouped);
		} else if (csv) {
			out = groups_csv(grouped);
		} else {
			// raw and ipv6 reach only the table; the JSON and CSV branches do not look at them.
			TableStyle style;
			style.width = output_width(STDOUT_FILENO);
			style.raw = raw;
			style.ipv6 = ipv6;
			out = render_table_text(group_table_rows(grouped), style);
		}
		std::fwrite(out.data(), 1, out.size(), stdout);
		return 0;
	}
	sort_hosts(*hosts, *field, reverse);
	if (json) {
		out = hosts_json(*hosts);
	} else if (csv) {
		out = hosts_csv(*hosts);
	} else {
		TableStyle style;
		// For a pipe this is $COLUMNS when valid, else 80, so redirected tables are narrowed too.
		style.width = output_width(STDOUT_FILENO);
		style.raw = raw;
		style.ipv6 = ipv6;
		out = render_table_text(*hosts, style);
		std::string warning;
		// The note goes only under the ungrouped table, keeping JSON and CSV free of extra text.
		// Missing statistics do not change the status: a warning is given if there is one,
		// otherwise the note is silently left out.
		if (auto stats = load_stats(sources, warning))
			out += stats_note(*stats);
		else if (!warning.empty())
			complain("warning: " + warning);
	}
	// The result is not checked here: main flushes stdout after run and turns a write error into
	// status 1.
	std::fwrite(out.data(), 1, out.size(), stdout);
	return 0;
}

// Must stay above command, which keeps a pointer into this string. Objects in one source file are
// initialised in order of definition, and the string has to live as long as the command.
const std::string help_text = full_help();
const Command command{"list", "the hosts as a table, JSON or CSV (the default)",
		      help_text.c_str(), run};
CommandRegistrar registrar(command);

} // namespace
} // namespace qv
