// rtnetlink replies to the neighbour dump on any bytes: the input is cut
// into datagrams where its first byte says (truncated messages, lengths
// that run past a datagram, damaged attributes, NLMSG_ERROR, multi-part
// dumps), each parsed as one reply for interface 4, sequence 1, until the
// dump ends or fails. Each datagram is a heap copy of its own size, so that
// a read past it is seen; the table's checks are neigh6.h's.
#include <vector>

#include "fuzz/neigh6.h"
#include "netlink6.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	size_t cut = data[0] ? data[0] * 4 : size; // 4-byte steps, as the kernel aligns
	data++, size--;
	qv::Ipv6Table table;
	std::string why;
	for (size_t at = 0; at < size;) {
		size_t n = std::min(cut, size - at);
		std::vector<uint8_t> datagram(data + at, data + at + n);
		qv::DumpStep step = qv::parse_neigh_dump(datagram.data(), datagram.size(), 1, 4, table, why);
		if (step == qv::DumpStep::failed && why.empty())
			qvfuzz::fail("a failed dump without a reason", "");
		if (step != qv::DumpStep::more)
			break;
		at += n;
	}
	table.finish();
	qvfuzz::check_ipv6_table(table);
	return 0;
}
