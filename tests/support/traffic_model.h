// An independent account of what the module should count: the hosts it
// learns, their byte counters both ways, the ARP and IPv6 neighbour entries
// the egress hooks resolve through, and the kernel log lines each event
// writes. The fuzzers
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
	// The gateway's own multicast handed back to it: no Ethernet header in
	// front of an IPv4 header of ihl words.
	bool looped = false;
	unsigned ihl = 5;
};

// The networking code's message limiter as the kernel documents it: a
// window of `interval` ticks opened by the first message after the last one
// closed (a start of tick 0 counts as none), `burst` messages in it, and one
// line with the number held back when a later message finds it closed.
struct Limiter {
	int interval = 500; // 5 s at 100 ticks a second
	int burst = 10;
	int printed = 0;
	int missed = 0;
	uint32_t begin = 0;

	bool operator==(const Limiter &) const = default;

	bool allow(uint32_t now, std::vector<std::string> &log)
	{
		if (interval == 0)
			return true;
		if (begin == 0)
			begin = now;
		if (static_cast<int32_t>(now - (begin + static_cast<uint32_t>(interval))) > 0) {
			if (missed)
				log.push_back("net_ratelimit: " + std::to_string(missed) +
					      " callbacks suppressed");
			missed = 0;
			begin = now;
			printed = 0;
		}
		if (burst > printed) {
			printed++;
			return true;
		}
		missed++;
		return false;
	}
};

// The figures of /proc/quorvane_stats other than the host count.
struct Figures {
	uint64_t refused = 0, no_memory = 0, arp_miss = 0, log_suppressed = 0;
	bool operator==(const Figures &) const = default;
};

struct Tx {
	bool packet = true;
	std::string out; // empty: no output device
	unsigned out_addr_len = 6;
	uint32_t saddr = 0, daddr = 0;
	uint32_t len = 84;
	uint16_t proto = 0x0800;
};

using In6 = std::array<uint8_t, 16>;

inline std::string in6_text(const In6 &a)
{
	std::string s;
	char buf[8];
	for (int i = 0; i < 8; i++) {
		std::snprintf(buf, sizeof(buf), "%s%x", i ? ":" : "", a[2 * i] << 8 | a[2 * i + 1]);
		s += buf;
	}
	return s;
}

// A received IPv6 buffer: what the kernel checks of its fixed header (and of
// a hop-by-hop header's jumbo payload option) decides whether it reaches the
// hook, and at what length.
struct Rx6 {
	std::string in, skbdev;
	Mac src{}, dst{};
	bool mac_header = true;
	bool looped = false;
	uint32_t len = 104;    // the buffer's
	uint8_t version = 6;
	uint16_t payload = 64; // the header's payload length
	uint8_t next = 17;
	bool jumbo_option = false;
	uint8_t jumbo_opt_len = 4;
	uint32_t jumbo = 0;
	bool unspecified_source = false;

	// The length at the hook, or false: dropped before it.
	bool received_len(uint32_t &out) const
	{
		if (len < 40 || version != 6)
			return false;
		if (payload == 0 && next == 0) {
			if (len < 48)
				return false;
			if (!jumbo_option) {
				out = len;
				return true;
			}
			if (jumbo_opt_len != 4 || jumbo < 65536 || jumbo > len - 40)
				return false;
			out = jumbo + 40;
			return true;
		}
		if (uint64_t{payload} + 40 > len)
			return false;
		out = payload + 40u;
		return true;
	}
};

struct Tx6 {
	std::string out;
	unsigned out_addr_len = 6;
	In6 daddr{};
	bool route = true;
	In6 nexthop{};
	uint32_t len = 104;
};

struct Model {
	bool loaded = false;
	bool ipv6 = false;           // the IPv6 hooks are registered
	bool ipv6_available = true; // the kernel has IPv6
	std::map<Mac, Host> hosts;
	// ARP entries by (IPv4 address, device name): the hardware address held.
	std::map<std::pair<uint32_t, std::string>, std::vector<uint8_t>> neigh;
	std::map<std::pair<In6, std::string>, std::vector<uint8_t>> nd;
	std::vector<std::string> log; // lines expected in the kernel log, in order
	uint32_t max_hosts = 8192;    // 0: no cap
	Figures figures;
	Limiter limiter; // the kernel's, outliving every load
	uint32_t now = 0; // the tick count of the event being counted

	bool operator==(const Model &) const = default;

	// A load with max_hosts=value (empty: none given); false when refused.
	bool load(const std::string &value = "", bool want_ipv6 = false)
	{
		max_hosts = 8192;
		ipv6 = false;
		if (!value.empty()) {
			uint64_t v = 0;
			bool number = value.size() <= 7;
			for (char c : value)
				number = number && c >= '0' && c <= '9';
			if (number)
				v = std::stoull(value);
			if (!number || v > 1048576) {
				log.push_back("quorvane: max_hosts takes a number from 0 (no cap) to 1048576");
				log.push_back("quorvane: `" + value + "' invalid for parameter `max_hosts'");
				return false;
			}
			max_hosts = static_cast<uint32_t>(v);
		}
		loaded = true;
		figures = Figures{};
		if (want_ipv6 && !ipv6_available)
			log.push_back("quorvane: IPv6 is not available in this kernel; counting IPv4 only");
		ipv6 = want_ipv6 && ipv6_available;
		log.push_back("quorvane.ko installed ");
		return true;
	}
	void unload()
	{
		loaded = false;
		ipv6 = false;
		hosts.clear();
		log.push_back("quorvane.ko uninstalled");
	}
	// A write of a decimal value to the parameter; false when refused.
	bool set_cap(const std::string &value)
	{
		bool number = !value.empty() && value.size() <= 7;
		for (char c : value)
			number = number && c >= '0' && c <= '9';
		if (!number || std::stoull(value) > 1048576) {
			log.push_back("quorvane: max_hosts takes a number from 0 (no cap) to 1048576");
			return false;
		}
		max_hosts = static_cast<uint32_t>(std::stoull(value));
		return true;
	}
	// A packet-path line: printed, or counted as held back.
	bool may_log()
	{
		if (limiter.allow(now, log))
			return true;
		figures.log_suppressed++;
		return false;
	}
	std::string stats_text() const
	{
		return "hosts " + std::to_string(hosts.size()) + "\nmax_hosts " +
		       std::to_string(max_hosts) + "\nrefused " + std::to_string(figures.refused) +
		       "\nno_memory " + std::to_string(figures.no_memory) + "\narp_miss " +
		       std::to_string(figures.arp_miss) + "\nlog_suppressed " +
		       std::to_string(figures.log_suppressed) + "\n";
	}

	// A received packet; no_memory: the record allocation fails.
	void rx(const Rx &p, bool no_memory = false)
	{
		if (!loaded || !p.packet || p.proto != 0x0800 || p.in.empty() || !is_bridge(p.in) ||
		    !p.mac_header || p.looped || is_group(p.dst) || is_group(p.src))
			return;
		count_from(p.src, p.skbdev, p.len, true, no_memory);
	}

	// A received IPv6 buffer: the hook sees what the kernel leaves of it. A
	// frame from the unspecified address teaches no host.
	void rx6(const Rx6 &p, bool no_memory = false)
	{
		uint32_t len = 0;
		if (!p.received_len(len))
			return;
		if (!loaded || !ipv6 || p.in.empty() || !is_bridge(p.in) || !p.mac_header || p.looped ||
		    is_group(p.dst) || is_group(p.src))
			return;
		count_from(p.src, p.skbdev, len, !p.unspecified_source, no_memory);
	}

	void count_from(const Mac &src, const std::string &skbdev, uint32_t len, bool may_learn,
			bool no_memory)
	{
		auto it = hosts.find(src);
		if (it != hosts.end()) {
			it->second.tx += len;
			return;
		}
		if (!may_learn || is_refused(src) || skbdev == "lo")
			return;
		if (max_hosts && hosts.size() >= max_hosts) {
			figures.refused++;
			return;
		}
		if (may_log())
			log.push_back("quorvane_add_entry: adding " + mac_text(src) + ".");
		if (no_memory) {
			figures.no_memory++;
			if (may_log())
				log.push_back("quorvane_add_entry: failed to alloc memory.");
			return;
		}
		Host h;
		h.ifname = skbdev;
		h.is_ap = skbdev.size() >= 2 && skbdev[0] == 'r' && skbdev[1] == 'a';
		hosts.emplace(src, h); // the packet that teaches the host is not counted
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
			figures.arp_miss++;
			if (!may_log())
				return;
			log.push_back("arp not find ...");
			log.push_back("ip.dest:" + std::to_string(p.daddr) +
				      ", ip.src:" + std::to_string(p.saddr));
			return;
		}
		count_to(n->second, p.out_addr_len, p.len);
	}

	void count_to(const std::vector<uint8_t> &entry, unsigned addr_len, uint32_t len)
	{
		Mac ha{};
		for (size_t i = 0; i < 6 && i < addr_len && i < entry.size(); i++)
			ha[i] = entry[i];
		auto it = hosts.find(ha);
		if (ha == Mac{} || it == hosts.end())
			return;
		it->second.rx += len;
	}

	// An IPv6 packet leaving the gateway: resolved by its route's next hop;
	// a multicast destination and a packet without a route count nothing.
	void tx6(const Tx6 &p)
	{
		if (!loaded || !ipv6 || p.out.empty() || !is_bridge(p.out) || p.daddr[0] == 0xff ||
		    !p.route)
			return;
		auto n = nd.find({p.nexthop, p.out});
		if (n == nd.end()) {
			figures.arp_miss++;
			if (!may_log())
				return;
			log.push_back("nd not find ...");
			log.push_back("ip6.dest:" + in6_text(p.daddr) + ", nexthop:" + in6_text(p.nexthop));
			return;
		}
		count_to(n->second, p.out_addr_len, p.len);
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
	void nd_set(const In6 &ip, const std::string &dev, std::vector<uint8_t> ha)
	{
		ha.resize(32);
		nd[{ip, dev}] = std::move(ha);
	}
	bool nd_remove(const In6 &ip, const std::string &dev) { return nd.erase({ip, dev}) != 0; }
};

} // namespace qvmodel
