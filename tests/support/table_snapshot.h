// The module's host table read back as the traffic model's hosts, with the
// table's own invariants checked on the way: each record in the chain of its
// bucket, links consistent, one record per address, assoc 1.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "core/quorvane.h"
#include "support/traffic_model.h"

namespace qvmodel {

struct Snapshot {
	std::map<Mac, Host> hosts;
	std::vector<std::string> problems;
};

inline Snapshot snapshot_table()
{
	Snapshot s;
	if (!quorvane_table)
		return s;
	kernel::spin_lock_bh(&quorvane_lock);
	for (u32 b = 0; b < QUORVANE_HASH_SIZE; b++) {
		quorvane_entry **link = &quorvane_table[b];
		for (quorvane_entry *e = *link; e; link = &e->node.next, e = e->node.next) {
			Mac m;
			std::memcpy(m.data(), e->mac, 6);
			std::string where = mac_text(m) + ": ";
			if (e->node.pprev != link)
				s.problems.push_back(where + "pprev does not point at its link");
			if (quorvane_mac_hash(e->mac) != b)
				s.problems.push_back(where + "in bucket " + std::to_string(b));
			if (e->assoc != 1)
				s.problems.push_back(where + "assoc " + std::to_string(e->assoc));
			if (std::memchr(e->ifname, '\0', sizeof(e->ifname)) == nullptr)
				s.problems.push_back(where + "ifname without NUL");
			Host h;
			h.rx = e->rx_bytes;
			h.tx = e->tx_bytes;
			h.ifname = e->ifname;
			h.is_ap = e->is_ap;
			h.online = e->online_timer;
			if (!s.hosts.emplace(m, h).second)
				s.problems.push_back(where + "two records");
		}
	}
	kernel::spin_unlock_bh(&quorvane_lock);
	return s;
}

// What differs between the model's hosts and the table's, or "" when nothing.
inline std::string compare_hosts(const std::map<Mac, Host> &want, const std::map<Mac, Host> &got)
{
	std::string diff;
	for (const auto &[m, h] : want) {
		auto it = got.find(m);
		if (it == got.end()) {
			diff += mac_text(m) + ": no record\n";
			continue;
		}
		const Host &g = it->second;
		if (g.rx != h.rx)
			diff += mac_text(m) + ": rx_bytes " + std::to_string(g.rx) + ", counted " +
				std::to_string(h.rx) + "\n";
		if (g.tx != h.tx)
			diff += mac_text(m) + ": tx_bytes " + std::to_string(g.tx) + ", counted " +
				std::to_string(h.tx) + "\n";
		if (g.ifname != h.ifname || g.is_ap != h.is_ap)
			diff += mac_text(m) + ": ifname " + g.ifname + " is_ap " +
				std::to_string(g.is_ap) + ", expected " + h.ifname + " " +
				std::to_string(h.is_ap) + "\n";
		if (g.online != h.online)
			diff += mac_text(m) + ": online_timer " + std::to_string(g.online) +
				", expected " + std::to_string(h.online) + "\n";
	}
	for (const auto &[m, h] : got)
		if (!want.count(m))
			diff += mac_text(m) + ": record of a host never learned\n";
	return diff;
}

} // namespace qvmodel
