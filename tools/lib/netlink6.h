// The kernel's IPv6 neighbour table through rtnetlink: one RTM_GETNEIGH dump
// over a plain socket, its replies parsed with every length checked (the
// parser is fuzzed with raw buffers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "neighbours6.h"

namespace qv {

enum class DumpStep {
	more,   // the dump goes on in the next datagram
	done,   // NLMSG_DONE seen
	failed, // NLMSG_ERROR, or a message that does not fit: why says which
};

// One datagram of the dump answering sequence number seq: the RTM_NEWNEIGH
// entries of interface ifindex that are usable (neighbours6.h) go to table.
// Messages of another sequence are skipped.
DumpStep parse_neigh_dump(const void *data, size_t size, uint32_t seq, int ifindex,
			  Ipv6Table &table, std::string &why);

// The usable entries of the bridge, finished; nothing, with why, when there
// is no such interface, no IPv6, no netlink or an error in the dump.
std::optional<Ipv6Table> read_neighbours6(const std::string &bridge, std::string &why);

} // namespace qv
