// Names and IPv4 addresses of LAN hosts, keyed by MAC, merged from the
// gateway's usual sources from lowest to highest priority: the kernel's
// neighbour table, /etc/ethers, dnsmasq's lease files and an alias file.
// A source of higher priority replaces what it knows (a name, an address)
// and leaves the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <vector>

namespace qv {

// The key a host name is looked up by where an operator writes it (groups,
// quotas): its ASCII letters in lower case, as host names compare.
std::string name_key(std::string_view name);

// Names are cut to this many characters (after escaping).
constexpr size_t max_name_chars = 32;

// The most of one name file that is read: a neighbour table or lease file
// of 8192 hosts takes about 0.8 MiB; a larger file is left out, with a
// warning.
constexpr size_t name_file_max_bytes = size_t(4) << 20;

struct HostNaming {
	std::optional<std::string> name; // sanitised
	std::optional<std::string> ipv4; // dotted quad
};

class HostNames {
public:
	// /proc/net/arp: "IP  HW-type  Flags  HW-address  Mask  Device" under a
	// header line; only complete entries (flag 0x2) count.
	void add_arp(std::string_view text);
	// /etc/ethers: "MAC name-or-IPv4" lines, '#' comments.
	void add_ethers(std::string_view text);
	// dnsmasq: "EXPIRY MAC IP NAME CLIENTID" lines ('*' for no name); the
	// DHCPv6 part after a line beginning "duid" is not keyed by MAC.
	void add_leases(std::string_view text);
	// Ours: "MAC name" lines, the name the rest of the line; '#' comments.
	void add_aliases(std::string_view text);

	// What is known of a MAC in any case and either separator.
	const HostNaming *find(std::string_view mac) const;
	// The same for a MAC in the listing's form (uppercase, ':'), unchecked.
	const HostNaming *find_listed(std::string_view mac) const;
	size_t size() const { return hosts_.size(); }
	// fn(mac, naming) for every host known, MACs in the listing's form.
	template <typename F> void each(F fn) const
	{
		for (const auto &[mac, naming] : hosts_)
			fn(std::string_view(mac), naming);
	}

private:
	void set_name(std::string_view mac, std::string_view name);
	void set_ipv4(std::string_view mac, std::string_view ip);
	struct Hash {
		using is_transparent = void;
		size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
	};
	// By canonical MAC; looked up by string_view without a copy.
	std::unordered_map<std::string, HostNaming, Hash, std::equal_to<>> hosts_;
};

// Where the names come from; an empty path is not read.
struct NameFiles {
	std::string arp = "/proc/net/arp";
	std::string ethers = "/etc/ethers";
	std::vector<std::string> leases = {"/tmp/dhcp.leases", "/var/lib/misc/dnsmasq.leases"};
	std::string aliases = "/etc/quorvane/aliases";
	// Paths given by the user: a missing one is worth a warning, while a
	// missing default file only means the gateway does not have it.
	bool arp_given = false, ethers_given = false, leases_given = false,
	     aliases_given = false;
};

// Reads every file of files; a file that cannot be read adds one line to
// warnings and its names are left out.
HostNames load_names(const NameFiles &files, std::vector<std::string> &warnings);

// True when text is a dotted-quad IPv4 address.
bool is_ipv4(std::string_view text);

} // namespace qv
