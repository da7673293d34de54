/*
 * Builds the simulated router that each measurement runs against. The constructor resets the
 * hosted kernel, loads the module, generates repeatable host addresses and sends one packet per
 * host so that the module fills its own table. It then prepares the packets the steps replay, so
 * building them stays out of the measured work. The chain and fault functions inspect the module's
 * index and the hosted kernel afterwards, and the destructor undoes everything.
 */
#include "gateway.h"

#include <cstdio>
#include <set>
#include <stdexcept>

#include "accounting/accounting.h"

namespace bench {

namespace {

const Mac gateway_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// xorshift64*: the same hosts on every run and every machine.
struct Random {
	// Must start non-zero, since zero would yield zero for ever.
	uint64_t s;
	uint64_t next()
	{
		s ^= s >> 12;
		s ^= s << 25;
		s ^= s >> 27;
		return s * 2685821657736338717ull;
	}
};

// Follows the same rule as alt_refused, so no generated host is one the alternative would decline
// to record.
bool refused(const Mac &m)
{
	for (u8 b : m)
		if (b != 0x00 && b != 0xff)
			return false;
	return true;
}

u32 host_ip(size_t i) { return hosted::ipv4(10, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i)) + 1; }

sk_buff rx_packet(net_device *dev, const Mac &src, u32 len)
{
	sk_buff skb = hosted::make_packet(dev, len, ETH_P_IP, 0, 0);
	hosted::set_mac_header(skb, gateway_mac.data(), src.data());
	return skb;
}

} // namespace

std::vector<Mac> make_macs(size_t n, uint64_t seed)
{
	Random r{seed};
	std::set<Mac> seen;
	std::vector<Mac> out;
	while (out.size() < n) {
		uint64_t v = r.next();
		Mac m;
		for (size_t i = 0; i < m.size(); i++)
			m[i] = static_cast<u8>(v >> (8 * i));
		// Done before the checks below, so uniqueness holds for the final address. A rejected draw
		// is simply repeated until n are found.
		m[0] &= 0xfe; // an individual address
		if (refused(m) || !seen.insert(m).second)
			continue;
		out.push_back(m);
	}
	return out;
}

std::string mac_text(const Mac &m)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
		      m[4], m[5]);
	return buf;
}

void learn(Gateway &g, const sk_buff &first) { hosted::receive(first, g.bridge); }

void forget(const Mac &mac)
{
	kernel::spin_lock_bh(&quorvane_lock);
	quorvane_del_entry(mac.data());
	kernel::spin_unlock_bh(&quorvane_lock);
}

Gateway::Gateway(size_t n) : hosts(n)
{
	hosted::reset();
	std::string args;
	// The new-host cases add fresh addresses on top of the n hosts, so the limit must cover both.
	if (n + fresh_hosts > QUORVANE_MAX_HOSTS_DEFAULT)
		args = "max_hosts=" + std::to_string(n + fresh_hosts);
	if (hosted::load_module(quorvane_module, args) != 0)
		throw std::runtime_error("the module did not load");
	bridge = hosted::device("br-lan");
	wan = hosted::device("eth0");

	// One seed for every size, so a larger table holds the smaller ones' hosts.
	std::vector<Mac> all = make_macs(n + fresh_hosts, 0x9e3779b97f4a7c15ull);
	macs.assign(all.begin(), all.begin() + static_cast<long>(n));
	fresh.assign(all.begin() + static_cast<long>(n), all.end());

	for (const Mac &m : macs) {
		rx_known.push_back(rx_packet(bridge, m, 84));
		learn(*this, rx_known.back());
		del_text.push_back(mac_text(m) + "\n");
	}
	// These packets are built but not delivered, so their senders stay unknown until a step sends
	// them.
	for (const Mac &m : fresh)
		rx_fresh.push_back(rx_packet(bridge, m, 84));
	rx_wan = rx_packet(wan, macs[0], 84);

	// Spreads the sample over the table: with four times egress_sample hosts, every fourth one
	// gets a neighbour entry and a packet.
	size_t step = n > egress_sample ? n / egress_sample : 1;
	for (size_t i = 0; i < n && tx_known.size() < egress_sample; i += step) {
		hosted::neigh_set(host_ip(i), std::vector<u8>(macs[i].begin(), macs[i].end()), bridge);
		tx_known.push_back(hosted::make_packet(bridge, 600, ETH_P_IP,
						       hosted::ipv4(192, 0, 2, 1), host_ip(i)));
	}
	tx_unresolved = hosted::make_packet(bridge, 600, ETH_P_IP, hosted::ipv4(192, 0, 2, 1),
					    hosted::ipv4(10, 255, 255, 254));

	// The worst-placed host: last in the longest chain of the index.
	size_t deepest = 0;
	for (size_t i = 0; i < n; i++) {
		size_t depth = 1;
		for (quorvane_entry *e = quorvane_index.slots[quorvane_index_slot(quorvane_key(macs[i].data()))];
		     e && !quorvane_entry_is(e, quorvane_key(macs[i].data())); e = e->index_next)
			depth++;
		// The strict comparison keeps the first host among equally deep ones.
		if (depth > deepest)
			deepest = depth, worst = i;
	}
	// A separate address makes the worst host reachable even when the egress sample skipped it.
	const u32 worst_ip = hosted::ipv4(10, 254, 0, 1);
	hosted::neigh_set(worst_ip, std::vector<u8>(macs[worst].begin(), macs[worst].end()), bridge);
	tx_worst = hosted::make_packet(bridge, 600, ETH_P_IP, hosted::ipv4(192, 0, 2, 1), worst_ip);
	hosted::take_log();
}

Gateway::~Gateway()
{
	// Teardown functions close files and free buffers while the hosted kernel is still up, so they
	// run before the reset.
	for (auto &fn : on_teardown)
		fn();
	hosted::reset();
}

size_t Gateway::longest_chain() const
{
	size_t longest = 0;
	for (u32 b = 0; b < quorvane_index.size; b++) {
		size_t len = 0;
		for (quorvane_entry *e = quorvane_index.slots[b]; e; e = e->index_next)
			len++;
		longest = std::max(longest, len);
	}
	return longest;
}

double Gateway::mean_depth() const
{
	size_t visits = 0, records = 0;
	for (u32 b = 0; b < quorvane_index.size; b++) {
		size_t depth = 0;
		for (quorvane_entry *e = quorvane_index.slots[b]; e; e = e->index_next) {
			// A record's depth is the number of entries visited to reach it: a chain of three adds
			// 1 + 2 + 3 = 6 visits, a mean of 2.
			visits += ++depth;
			records++;
		}
	}
	return records ? static_cast<double>(visits) / static_cast<double>(records) : 0.0;
}

// An empty result means success; both runners treat other text as a failed case.
std::string Gateway::faults() const
{
	std::string out;
	for (const auto &f : hosted::faults())
		out += (out.empty() ? "" : "; ") + f;
	if (!error.empty())
		out += (out.empty() ? "" : "; ") + error;
	if (hosted::neigh_refs())
		out += (out.empty() ? "" : "; ") + std::string("neighbour references left");
	return out;
}

} // namespace bench
