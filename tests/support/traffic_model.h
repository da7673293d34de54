// An independent account of what the module should count: the hosts it
// learns, their byte counters both ways, the ARP entries the egress hook
// resolves through, and the kernel log lines each event writes. The fuzzers
// and the soak keep one beside the real module and compare the two.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvmodel {

using Mac = std::array<uint8_t, 6>;

struct Host {
	uint64_t rx = 0; // bytes sent to the host
	uint64_t tx = 0; // bytes the host sent
	std::string ifname;
	int is_ap = 0;
	uint64_t online = 0; // seconds: 2 per sampler run

	bool operator==(const Host &) const = default;
};

inline std::string mac_text(const Mac &m)
{
	char buf[18];
	std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
		      m[4], m[5]);
	return buf;
}

// "br-lan" as a prefix, ASCII letters in any case.
inline bool is_bridge(const std::string &name)
{
	static const char bridge[] = "br-lan";
	if (name.size() < 6)
		return false;
	for (size_t i = 0; i < 6; i++) {
		char c = name[i];
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
		if (c != bridge[i])
			return false;
	}
	return true;
}

inline bool is_group(const Mac &m) { return m[0] & 1; }

// Addresses made only of 0x00 and 0xff bytes never get a record.
inline bool is_refused(const Mac &m)
{
	for (uint8_t b : m)
		if (b != 0x00 && b != 0xff)
			return false;
	return true;
}

struct Rx {
	bool packet = true;
	std::string in; // empty: no input device
	std::string skbdev;
	Mac src{}, dst{};
	uint32_t len = 84;
	uint16_t proto = 0x0800; // host order
	bool mac_header = true;
};

struct Tx {
	bool packet = true;
	std::string out; // empty: no output device
	unsigned out_addr_len = 6;
	uint32_t saddr = 0, daddr = 0;
	uint32_t len = 84;
	uint16_t proto = 0x0800;
};

struct Model {
	bool loaded = false;
	std::map<Mac, Host> hosts;
	// ARP entries by (IPv4 address, device name): the hardware address held.
	std::map<std::pair<uint32_t, std::string>, std::vector<uint8_t>> neigh;
	std::vector<std::string> log; // lines expected in the kernel log, in order

	bool operator==(const Model &) const = default;

	void load() { loaded = true, log.push_back("quorvane.ko installed "); }
	void unload()
	{
		loaded = false;
		hosts.clear();
		log.push_back("quorvane.ko uninstalled");
	}

	// A received packet; no_memory: the record allocation fails.
	void rx(const Rx &p, bool no_memory = false)
	{
		if (!loaded || !p.packet || p.proto != 0x0800 || p.in.empty() || !is_bridge(p.in) ||
		    !p.mac_header || is_group(p.dst) || is_group(p.src))
			return;
		auto it = hosts.find(p.src);
		if (it != hosts.end()) {
			it->second.tx += p.len;
			return;
		}
		if (is_refused(p.src) || p.skbdev == "lo")
			return;
		log.push_back("quorvane_add_entry: adding " + mac_text(p.src) + ".");
		if (no_memory) {
			log.push_back("quorvane_add_entry: failed to alloc memory.");
			return;
		}
		Host h;
		h.ifname = p.skbdev;
		h.is_ap = p.skbdev.size() >= 2 && p.skbdev[0] == 'r' && p.skbdev[1] == 'a';
		hosts.emplace(p.src, h); // the packet that teaches the host is not counted
	}

	// A packet leaving the gateway. The hardware address is the first
	// addr_len bytes of the entry's, at most six, the rest zero; a device
	// with longer addresses is looked up with those six bytes.
	void tx(const Tx &p)
	{
		if (!loaded || !p.packet || p.proto != 0x0800 || p.out.empty() || !is_bridge(p.out))
			return;
		auto n = neigh.find({p.daddr, p.out});
		if (n == neigh.end()) {
			log.push_back("arp not find ...");
			log.push_back("ip.dest:" + std::to_string(p.daddr) +
				      ", ip.src:" + std::to_string(p.saddr));
			return;
		}
		Mac ha{};
		for (size_t i = 0; i < 6 && i < p.out_addr_len && i < n->second.size(); i++)
			ha[i] = n->second[i];
		auto it = hosts.find(ha);
		if (ha == Mac{} || it == hosts.end())
			return;
		it->second.rx += p.len;
	}

	void del(const Mac &m)
	{
		if (!loaded)
			return;
		if (hosts.erase(m))
			log.push_back("quorvane_del_entry: deleting " + mac_text(m) + ".");
	}

	void sampler_runs(uint64_t runs)
	{
		for (auto &h : hosts)
			h.second.online += 2 * runs;
	}

	void neigh_set(uint32_t ip, const std::string &dev, std::vector<uint8_t> ha)
	{
		ha.resize(32); // the entry's address is zero past what was given
		neigh[{ip, dev}] = std::move(ha);
	}
	bool neigh_remove(uint32_t ip, const std::string &dev)
	{
		return neigh.erase({ip, dev}) != 0;
	}
};

} // namespace qvmodel
