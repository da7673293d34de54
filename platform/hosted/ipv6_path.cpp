// Where IPv6 packets meet the hooks at NFPROTO_IPV6, after what the kernel's
// IPv6 receive path checks before PRE_ROUTING; their buffers and the next
// hop of their route.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "net.h"

namespace hosted {

In6 ipv6(const char *text)
{
	In6 a{};
	if (inet_pton(AF_INET6, text, a.data()) != 1)
		fault("ipv6: '%s' is no IPv6 address", text);
	return a;
}

sk_buff make_packet6(net_device *dev, u32 len, const In6 &saddr, const In6 &daddr, u8 next)
{
	sk_buff skb = make_packet(dev, len, ETH_P_IPV6, 0, 0);
	u8 *ip = skb.network;
	std::memset(ip, 0, IPV6_HLEN + IPV6_SLOT_EXTRA);
	ip[0] = 0x60; // version 6, no traffic class or flow label
	u32 payload = len >= IPV6_HLEN ? len - static_cast<u32>(IPV6_HLEN) : 0;
	if (payload > 0xffff)
		payload = 0; // a jumbogram's: the length is in the hop-by-hop header
	ip[4] = static_cast<u8>(payload >> 8);
	ip[5] = static_cast<u8>(payload);
	ip[6] = next;
	ip[7] = 64;
	std::memcpy(ip + 8, saddr.data(), 16);
	std::memcpy(ip + 24, daddr.data(), 16);
	return skb;
}

void loop_back6(sk_buff &skb)
{
	skb.mac_header = skb.network_header;
	skb.pkt_type = PACKET_LOOPBACK;
}

static u32 be16_at(const u8 *p) { return static_cast<u32>(p[0]) << 8 | p[1]; }
static u32 be32_at(const u8 *p) { return be16_at(p) << 16 | be16_at(p + 2); }

constexpr u8 NEXTHDR_HOP = 0;
constexpr u8 IPV6_TLV_JUMBO = 0xc2;

bool ipv6_received_len(const sk_buff &skb, u32 *len)
{
	const u8 *ip = skb.network;
	if (skb.len < IPV6_HLEN || ip[0] >> 4 != 6)
		return false;
	u32 payload = be16_at(ip + 4);
	if (payload == 0 && ip[6] == NEXTHDR_HOP) {
		// The hop-by-hop header: 8 bytes past the fixed header, its first
		// option a jumbo payload option of 4 bytes when there is one.
		if (skb.len < IPV6_HLEN + IPV6_SLOT_EXTRA)
			return false;
		const u8 *hop = ip + IPV6_HLEN;
		if (hop[2] != IPV6_TLV_JUMBO) {
			*len = skb.len;
			return true;
		}
		u32 jumbo = be32_at(hop + 4);
		if (hop[3] != 4 || jumbo <= 0xffff || jumbo > skb.len - IPV6_HLEN)
			return false;
		*len = jumbo + static_cast<u32>(IPV6_HLEN);
		return true;
	}
	if (payload + IPV6_HLEN > skb.len)
		return false;
	*len = payload + static_cast<u32>(IPV6_HLEN);
	return true;
}

bool receive6(const sk_buff &skb, const net_device *in)
{
	u32 len = 0;
	if (!ipv6_received_len(skb, &len))
		return false;
	auto copy = std::make_shared<sk_buff>(skb);
	copy->len = len;
	raise_softirq([copy, in] {
		run_hooks(NFPROTO_IPV6, NF_INET_PRE_ROUTING, copy.get(), in, nullptr);
	});
	return true;
}

void transmit6(const sk_buff &skb, const In6 *nexthop, const net_device *out, Context ctx)
{
	auto copy = std::make_shared<sk_buff>(skb);
	copy->has_route6 = nexthop != nullptr;
	if (nexthop)
		copy->nexthop6 = *nexthop;
	if (ctx == Context::process && !in_softirq()) {
		run_hooks(NFPROTO_IPV6, NF_INET_POST_ROUTING, copy.get(), nullptr, out);
		return;
	}
	raise_softirq([copy, out] {
		run_hooks(NFPROTO_IPV6, NF_INET_POST_ROUTING, copy.get(), nullptr, out);
	});
}

} // namespace hosted

const u8 *kernel::skb_ipv6_nexthop(const struct sk_buff *skb)
{
	hosted::service_call("skb_ipv6_nexthop");
	if (!skb) {
		hosted::fault("skb_ipv6_nexthop of no packet");
		return nullptr;
	}
	return skb->has_route6 ? skb->nexthop6.data() : nullptr;
}
