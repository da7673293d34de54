// Where a command reads the hosts from: the listing and the name files,
// each of which an option can point elsewhere (a saved listing, a test's
// fixture).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "hosts.h"
#include "names.h"
#include "neighbours6.h"
#include "stats.h"

namespace qv {

struct Sources {
	std::string proc = "/proc/quorvane";
	std::string stats; // empty: the one beside proc (stats_path_for)
	std::string arp, ethers, aliases;
	std::vector<std::string> leases;
	// empty: the kernel's IPv6 neighbour table of br-lan, through netlink
	std::string neigh6;

	// Adds --proc, --stats, --arp, --ethers, --leases (repeatable),
	// --aliases and --neigh6.
	void add_options(Args &args);
	NameFiles name_files() const;
	std::string stats_file() const;
};

// The help text of those options.
extern const char sources_help[];

// The hosts with their names, or nothing after one line on standard error:
// the module is not loaded, the listing cannot be read, or a line of it does
// not parse. Warnings for name files that cannot be read go to standard
// error too. why_out, when given, receives the line instead (for top, which
// shows it in its frame).
std::optional<std::vector<Host>> load_hosts(const Sources &sources,
					    std::string *why_out = nullptr);

// The hosts' IPv6 addresses, finished: from --neigh6 when given (a file that
// cannot be read gives nothing and a warning), else from the kernel, where
// any failure (no br-lan, no IPv6, no netlink) gives nothing and no warning,
// so that the outputs are those of a gateway without IPv6.
std::optional<Ipv6Table> load_ipv6(const Sources &sources, std::string &warning);

// The table's figures, or nothing: when the file does not exist (a module
// without it, a saved listing without its figures), and when it cannot be
// read or does not parse, which warning then says (a missing file only when
// --stats named it).
std::optional<TableStats> load_stats(const Sources &sources, std::string &warning);

// "quorvane: " and the text, on standard error.
void complain(const std::string &text);

} // namespace qv
