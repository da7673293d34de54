#include "netlink6.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "unique_fd.h"

namespace qv {
namespace {

// Headers are copied out rather than cast in place: a datagram's bytes need
// not be aligned for them.
template <typename T> T load(const uint8_t *p)
{
	T v;
	std::memcpy(&v, p, sizeof v);
	return v;
}

// The attributes of one RTM_NEWNEIGH after its ndmsg.
void take_neighbour(const uint8_t *p, size_t size, int ifindex, Ipv6Table &table)
{
	if (size < sizeof(ndmsg))
		return;
	auto nd = load<ndmsg>(p);
	if (nd.ndm_family != AF_INET6 || nd.ndm_ifindex != ifindex || (nd.ndm_flags & NTF_PROXY) ||
	    !usable_nud_state(nd.ndm_state))
		return;
	size_t at = NLMSG_ALIGN(sizeof(ndmsg));
	bool have_dst = false, have_mac = false;
	Ipv6Bytes dst;
	MacBytes mac;
	while (at + sizeof(rtattr) <= size) {
		auto a = load<rtattr>(p + at);
		if (a.rta_len < sizeof(rtattr) || a.rta_len > size - at)
			return; // a damaged attribute: the entry is not trusted
		const uint8_t *value = p + at + RTA_LENGTH(0);
		size_t len = a.rta_len - RTA_LENGTH(0);
		if (a.rta_type == NDA_DST && len == dst.size()) {
			std::memcpy(dst.data(), value, len);
			have_dst = true;
		} else if (a.rta_type == NDA_LLADDR && len == mac.size()) {
			std::memcpy(mac.data(), value, len);
			have_mac = true;
		}
		at += RTA_ALIGN(a.rta_len);
	}
	if (have_dst && have_mac)
		table.add(mac, dst);
}

} // namespace

DumpStep parse_neigh_dump(const void *data, size_t size, uint32_t seq, int ifindex,
			  Ipv6Table &table, std::string &why)
{
	const auto *p = static_cast<const uint8_t *>(data);
	size_t at = 0;
	while (at < size) {
		if (size - at < sizeof(nlmsghdr)) {
			why = "a truncated netlink message";
			return DumpStep::failed;
		}
		auto h = load<nlmsghdr>(p + at);
		if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > size - at) {
			why = "a netlink message of a wrong length";
			return DumpStep::failed;
		}
		const uint8_t *body = p + at + NLMSG_HDRLEN;
		size_t body_size = h.nlmsg_len - std::min<size_t>(h.nlmsg_len, NLMSG_HDRLEN);
		if (h.nlmsg_seq == seq) {
			if (h.nlmsg_type == NLMSG_DONE)
				return DumpStep::done;
			if (h.nlmsg_type == NLMSG_ERROR) {
				// -errno from the kernel; any other code (INT_MIN has no
				// negation) names no error
				int code = body_size >= sizeof(int) ? load<int>(body) : 0;
				int err = code < 0 && code != INT_MIN ? -code : 0;
				why = err > 0 ? std::string("the neighbour dump failed: ") + std::strerror(err)
					      : "the neighbour dump failed";
				return DumpStep::failed;
			}
			if (h.nlmsg_type == RTM_NEWNEIGH)
				take_neighbour(body, body_size, ifindex, table);
		}
		at += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), size - at);
	}
	return DumpStep::more;
}

std::optional<Ipv6Table> read_neighbours6(const std::string &bridge, std::string &why)
{
	unsigned ifindex = if_nametoindex(bridge.c_str());
	if (ifindex == 0) {
		why = "no interface " + bridge;
		return std::nullopt;
	}
	UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
	if (!fd) {
		why = std::string("no rtnetlink socket: ") + std::strerror(errno);
		return std::nullopt;
	}
	// The kernel answers a dump at once; a reply that never comes must not
	// hold up a listing or a scrape.
	timeval timeout{1, 0};
	setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
	struct {
		nlmsghdr h;
		ndmsg nd;
	} request{};
	const uint32_t seq = 1;
	request.h.nlmsg_len = sizeof request;
	request.h.nlmsg_type = RTM_GETNEIGH;
	request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	request.h.nlmsg_seq = seq;
	request.nd.ndm_family = AF_INET6;
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	if (sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
		   sizeof kernel) != ssize_t(sizeof request)) {
		why = std::string("cannot ask for the neighbour table: ") + std::strerror(errno);
		return std::nullopt;
	}
	Ipv6Table table;
	// Room for a page of messages, the most the kernel puts in one datagram.
	static thread_local uint8_t buf[32768];
	// Past the entries kept, the rest of a dump is only read through.
	size_t received = 0;
	for (;;) {
		sockaddr_nl from{};
		socklen_t from_len = sizeof from;
		ssize_t n = recvfrom(fd.get(), buf, sizeof buf, MSG_TRUNC,
				     reinterpret_cast<sockaddr *>(&from), &from_len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			why = std::string("cannot read the neighbour table: ") + std::strerror(errno);
			return std::nullopt;
		}
		if (size_t(n) > sizeof buf) {
			why = "a netlink reply larger than its buffer";
			return std::nullopt;
		}
		if (from.nl_pid != 0)
			continue; // not from the kernel
		received += size_t(n);
		if (received > (size_t(64) << 20)) {
			why = "a neighbour dump without end";
			return std::nullopt;
		}
		DumpStep step = parse_neigh_dump(buf, size_t(n), seq, int(ifindex), table, why);
		if (step == DumpStep::failed)
			return std::nullopt;
		if (step == DumpStep::done)
			break;
	}
	table.finish();
	return table;
}

} // namespace qv
