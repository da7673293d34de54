/*
 * Option values land in a Sources as paths, and the loaders turn those paths into hosts, IPv6
 * addresses and figures. load_hosts reads and parses the listing first, because a failure there
 * ends the load; only then does it read the name files and the IPv6 table, whose failures cost no
 * more than a warning, and join both to the rows. load_stats stands apart: load_hosts does not
 * call it.
 */
#include "sources.h"

#include <cerrno>
#include <cstdio>

#include "files.h"
#include "listing.h"
#include "netlink6.h"

namespace qv {

const char sources_help[] =
	"  --proc FILE      the listing to read (/proc/quorvane): a saved copy works too\n"
	"  --stats FILE     the table's figures (the listing's name + '_stats':\n"
	"                   /proc/quorvane_stats); none when it does not exist\n"
	"  --arp FILE       the neighbour table for IPv4 addresses (/proc/net/arp)\n"
	"  --ethers FILE    MAC-to-name pairs (/etc/ethers)\n"
	"  --leases FILE    a dnsmasq lease file; may be given more than once\n"
	"                   (/tmp/dhcp.leases and /var/lib/misc/dnsmasq.leases)\n"
	"  --aliases FILE   'MAC name' lines of your own (/etc/quorvane/aliases)\n"
	"  --neigh6 FILE    IPv6 neighbours as 'ip -6 neigh show' prints them (the\n"
	"                   kernel's table of br-lan, read through netlink)\n";

void Sources::add_options(Args &args)
{
	args.value("--proc", &proc);
	args.value("--stats", &stats);
	args.value("--arp", &arp);
	args.value("--ethers", &ethers);
	args.values("--leases", &leases);
	args.value("--aliases", &aliases);
	args.value("--neigh6", &neigh6);
}

// An empty member leaves the default that NameFiles starts with; a given one replaces it and sets
// its flag. For leases the given list replaces the default list as a whole, it does not add to it.
NameFiles Sources::name_files() const
{
	NameFiles f;
	if (!arp.empty()) {
		f.arp = arp;
		f.arp_given = true;
	}
	if (!ethers.empty()) {
		f.ethers = ethers;
		f.ethers_given = true;
	}
	if (!leases.empty()) {
		f.leases = leases;
		f.leases_given = true;
	}
	if (!aliases.empty()) {
		f.aliases = aliases;
		f.aliases_given = true;
	}
	return f;
}

// With --proc /tmp/copy and no --stats this gives /tmp/copy_stats. It is worked out on each call,
// so it follows proc once the options are parsed.
std::string Sources::stats_file() const { return stats.empty() ? stats_path_for(proc) : stats; }

std::optional<Ipv6Table> load_ipv6(const Sources &s, std::string &warning)
{
	if (s.neigh6.empty()) {
		std::string why;
		return read_neighbours6(lan_bridge, why);
	}
	FileError err;
	auto text = read_file(s.neigh6, name_file_max_bytes, err);
	if (!text) {
		warning = "cannot read " + s.neigh6 + ": " + err.text() + " (no IPv6 addresses)";
		return std::nullopt;
	}
	Ipv6Table table;
	parse_ip_neigh(*text, lan_bridge, table);
	// finish() comes after the last entry is parsed, so that callers get a finished table from
	// either source.
	table.finish();
	return table;
}

std::optional<TableStats> load_stats(const Sources &s, std::string &warning)
{
	std::string path = s.stats_file();
	FileError err;
	auto text = read_file(path, stats_max_bytes, err);
	if (!text) {
		if (err.err != ENOENT || !s.stats.empty())
			warning = "cannot read " + path + ": " + err.text();
		return std::nullopt;
	}
	std::string why;
	auto stats = parse_stats(*text, why);
	if (!stats)
		warning = path + ": " + why;
	return stats;
}

void complain(const std::string &text) { std::fprintf(stderr, "quorvane: %s\n", text.c_str()); }

std::optional<std::vector<Host>> load_hosts(const Sources &s, std::string *why_out)
{
	auto fail = [&](const std::string &why) -> std::optional<std::vector<Host>> {
		if (why_out)
			*why_out = why;
		else
			complain(why);
		return std::nullopt;
	};
	FileError err;
	auto text = read_file(s.proc, listing_max_bytes, err);
	if (!text) {
		// The hint about loading the module fits only the default path; any other missing file
		// gets the plain read error below.
		if (err.err == ENOENT && s.proc == "/proc/quorvane")
			return fail("/proc/quorvane does not exist: the quorvane module is not loaded "
				    "(load it with 'modprobe quorvane' or 'insmod quorvane.ko')");
		return fail("cannot read " + s.proc + ": " + err.text());
	}
	std::vector<ListingRow> rows;
	try {
		rows = parse_listing(*text);
	} catch (const ListingError &e) {
		return fail(s.proc + ": " + e.what());
	}
	std::vector<std::string> warnings;
	HostNames names = load_names(s.name_files(), warnings);
	std::string warning;
	auto ipv6 = load_ipv6(s, warning);
	if (!warning.empty())
		warnings.push_back(warning);
	// A caller that passes why_out gets no warnings, neither printed nor returned.
	if (!why_out)
		for (const auto &w : warnings)
			complain("warning: " + w);
	// Without IPv6 the join gets a null pointer, not an empty table.
	return join_names(std::move(rows), names, ipv6 ? &*ipv6 : nullptr);
}

} // namespace qv
