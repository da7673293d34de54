// A gateway for measuring: a fresh hosted kernel with the module loaded, the
// bridge and a WAN device, a table of N learned hosts, and packet buffers
// prepared once so that a measured step is nothing but the hook call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/quorvane.h"
#include "hosted/net.h"

namespace bench {

using Mac = std::array<u8, ETH_ALEN>;

// The table sizes every case runs at.
inline constexpr size_t table_sizes[] = {1, 16, 64, 256, 1024, 4096};
// The sizes of the scaling cases (the worst-placed host), past the default
// cap: a gateway with more hosts than that loads with the cap raised.
inline constexpr size_t scale_sizes[] = {1, 16, 256, 4096, 16384};

// Egress packets go to a sample of the hosts: the hosted ARP table is a list
// searched from the front, which a real kernel's hashed table is not, so
// giving every host an entry would measure that list. The sample is spread
// evenly over the order in which the hosts were learned, so its records sit
// at every depth of their chains.
inline constexpr size_t egress_sample = 16;

// Hosts that are not in the table, for the first-packet case.
inline constexpr size_t fresh_hosts = 64;

struct Gateway {
	explicit Gateway(size_t hosts);
	~Gateway();
	Gateway(const Gateway &) = delete;
	Gateway &operator=(const Gateway &) = delete;

	size_t hosts;
	net_device *bridge;
	net_device *wan;

	std::vector<Mac> macs;          // learned, in the order learned
	std::vector<sk_buff> rx_known;  // one per host, into the bridge
	sk_buff rx_wan;                 // IPv4 from the WAN side: not the bridge
	std::vector<Mac> fresh;         // unicast, not in the table
	std::vector<sk_buff> rx_fresh;  // their first packets
	std::vector<sk_buff> tx_known;  // to sampled hosts whose neighbour entry is known
	sk_buff tx_unresolved;          // through the bridge to an address with no entry
	size_t worst = 0;               // the host a lookup takes longest to find
	sk_buff tx_worst;               // to it, with its neighbour entry known
	std::vector<std::string> del_text; // "aa:bb:cc:dd:ee:ff\n" per host

	// Run before the kernel is reset, for what a case set up beside it.
	std::vector<std::function<void()>> on_teardown;

	// Chain lengths of the module's index after learning: what a lookup walks.
	size_t longest_chain() const;
	double mean_depth() const; // records visited to find a host, averaged over hosts

	// What the last listing produced: its bytes and the show function's
	// runs for it (more than one when the sequence file's buffer regrew).
	size_t listing_bytes = 0;
	size_t listing_shows = 0;

	// What a case found wrong with its own results (a command refused, a
	// record not deleted, a short listing).
	std::string error;

	// Faults the hosted kernel saw and the case's error, joined; empty when none.
	std::string faults() const;
};

// Receives a first packet for mac through the bridge (softirq), learning it.
void learn(Gateway &g, const sk_buff &first);
// Deletes the record of mac through the table operation (softirq).
void forget(const Mac &mac);

// Deterministic unicast MAC addresses that the table accepts.
std::vector<Mac> make_macs(size_t n, uint64_t seed);
std::string mac_text(const Mac &m);

} // namespace bench
