// What a gateway shows user space besides the listing, in the kernel's and
// dnsmasq's formats, and the folder the demo writes them to, so that tools
// that read a gateway's files can be tried on the simulated one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct ArpEntry {
	std::string ip;
	std::string mac; // lowercase, ":" separated; all zero while unresolved
	unsigned flags;  // 0x2: complete
	std::string device;
};

// The text of /proc/net/arp: its header line, then one line per entry.
std::string arp_table(const std::vector<ArpEntry> &entries);

struct Neighbour6 {
	std::string ip;
	std::string mac; // lowercase, ":" separated; empty without one
	std::string state; // REACHABLE, STALE, FAILED ...
};

// The IPv6 neighbour table of br-lan as `ip -6 neigh show` prints it.
std::string ip_neigh_table(const std::vector<Neighbour6> &entries);

struct Lease {
	uint64_t expiry; // seconds since the epoch
	std::string mac;
	std::string ip;
	std::string name;      // "*" when the client sent none
	std::string client_id; // "*" when none
};

// A dnsmasq lease file: "EXPIRY MAC IP NAME CLIENTID" lines.
std::string lease_file(const std::vector<Lease> &leases);

// A folder whose files are replaced whole: each is written to a temporary
// file in the folder, then renamed over the old one, so that a reader sees
// the old text or the new, never a part.
class ExportDir {
public:
	// Throws ScriptError when path is not a folder this process can write to.
	explicit ExportDir(const std::string &path);
	// Replaces path/name with text, mode 0644; throws ScriptError.
	void write(const std::string &name, const std::string &text) const;

private:
	std::string path_;
};

} // namespace sim
