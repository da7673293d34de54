#include "sources.h"

#include <cerrno>
#include <cstdio>

#include "files.h"
#include "listing.h"

namespace qv {

const char sources_help[] =
	"  --proc FILE      the listing to read (/proc/quorvane): a saved copy works too\n"
	"  --stats FILE     the table's figures (the listing's name + '_stats':\n"
	"                   /proc/quorvane_stats); none when it does not exist\n"
	"  --arp FILE       the neighbour table for IPv4 addresses (/proc/net/arp)\n"
	"  --ethers FILE    MAC-to-name pairs (/etc/ethers)\n"
	"  --leases FILE    a dnsmasq lease file; may be given more than once\n"
	"                   (/tmp/dhcp.leases and /var/lib/misc/dnsmasq.leases)\n"
	"  --aliases FILE   'MAC name' lines of your own (/etc/quorvane/aliases)\n";

void Sources::add_options(Args &args)
{
	args.value("--proc", &proc);
	args.value("--stats", &stats);
	args.value("--arp", &arp);
	args.value("--ethers", &ethers);
	args.values("--leases", &leases);
	args.value("--aliases", &aliases);
}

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

std::string Sources::stats_file() const { return stats.empty() ? stats_path_for(proc) : stats; }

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
	if (!why_out)
		for (const auto &w : warnings)
			complain("warning: " + w);
	return join_names(std::move(rows), names);
}

} // namespace qv
