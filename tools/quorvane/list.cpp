// quorvane list: one line per host, as a table, JSON or CSV.
#include <cstdio>
#include <unistd.h>

#include "command.h"
#include "export.h"
#include "sources.h"
#include "table.h"

namespace qv {
namespace {

// Prints the host listing once and exits. run parses the options into local variables and a
// Sources, loads the hosts through it, sorts them, and builds the whole output as one string in
// one of three formats before writing it. A bad command line ends with status 2 before anything is
// loaded, and a failed load with status 1. The command and its help text are registered by static
// objects at the end, which depend on their order.
const char help[] =
	"usage: quorvane [list] [--raw] [--ipv6] [--sort FIELD] [--reverse] [--json | --csv]\n"
	"                      [SOURCES]\n"
	"\n"
	"One line per LAN host, busiest first (current down + up rate, then bytes).\n"
	"Down is towards the host (the listing's rx), up is from it (tx).\n"
	"\n"
	"Columns: NAME, ADDRESS (IPv4), MAC, DOWN and UP (rate over the last 2 s),\n"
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
	"                   integers; name and ipv4 null when unknown), and ipv6, an\n"
	"                   array of addresses, for a host with IPv6 neighbours\n"
	"  --csv            the same fields, with a header row (RFC 4180)\n"
	"\n"
	"Sources:\n";

std::string full_help()
{
	return std::string(help) + sources_help;
}

int run(const std::vector<std::string> &argv)
{
	Sources sources;
	bool raw = false, reverse = false, json = false, csv = false, ipv6 = false;
	std::string sort = "rate";
	Args args;
	sources.add_options(args);
	args.flag("--raw", &raw);
	args.flag("--ipv6", &ipv6);
	args.flag("--reverse", &reverse);
	args.flag("--json", &json);
	args.flag("--csv", &csv);
	args.value("--sort", &sort);
	if (std::string e = args.parse(argv, nullptr); !e.empty()) {
		complain(e + " (see 'quorvane list --help')");
		return 2;
	}
	// Checked before loading, so a mistyped field costs no reading of the sources.
	auto field = parse_sort_field(sort);
	if (!field) {
		complain("cannot sort by '" + sort + "' (see 'quorvane list --help')");
		return 2;
	}
	if (json && csv) {
		complain("--json and --csv exclude each other");
		return 2;
	}
	auto hosts = load_hosts(sources);
	if (!hosts)
		return 1;
	sort_hosts(*hosts, *field, reverse);
	std::string out;
	if (json) {
		out = hosts_json(*hosts);
	} else if (csv) {
		out = hosts_csv(*hosts);
	} else {
		// Only the table uses --raw and --ipv6; with --json or --csv they are accepted and have no
		// effect.
		TableStyle style;
		style.width = output_width(STDOUT_FILENO);
		style.raw = raw;
		style.ipv6 = ipv6;
		out = render_table_text(*hosts, style);
		std::string warning;
		// The statistics are an extra below the table: when they cannot be loaded the hosts are
		// still printed, with at most a warning, and the status stays 0. JSON and CSV leave them
		// out, so their output holds nothing but the hosts.
		if (auto stats = load_stats(sources, warning))
			out += stats_note(*stats);
		else if (!warning.empty())
			complain("warning: " + warning);
	}
	// The result is not checked here because main flushes stdout after run returns, tests its
	// error flag and exits with 1 if writing failed.
	std::fwrite(out.data(), 1, out.size(), stdout);
	return 0;
}

// A named string with static lifetime, because command keeps only the pointer from c_str(). It
// must stay above command, and command above registrar: objects in one source file are initialised
// from top to bottom.
const std::string help_text = full_help();
const Command command{"list", "the hosts as a table, JSON or CSV (the default)",
		      help_text.c_str(), run};
CommandRegistrar registrar(command);

} // namespace
} // namespace qv
