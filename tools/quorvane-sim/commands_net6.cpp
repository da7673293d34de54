// Commands on the IPv6 path: neigh6, rx6, tx6 and ipv6 (whether the kernel
// has IPv6 at the next load).
#include <arpa/inet.h>

#include <ostream>

#include "hosted/net.h"
#include "script.h"

namespace sim {
namespace {

constexpr u32 default_len6 = 104;

hosted::In6 address6(Args &a, const char *what)
{
	std::string w = a.word(what);
	hosted::In6 out{};
	if (inet_pton(AF_INET6, w.c_str(), out.data()) != 1)
		throw ScriptError(a.command() + ": bad IPv6 address '" + w + "'");
	return out;
}

net_device *device6(Args &a, const std::string &name)
{
	if (!hosted::valid_device_name(name))
		throw ScriptError(a.command() + ": bad device name '" + name + "'");
	return hosted::device(name);
}

// ipv6 on|off: the kernel has IPv6 (the default) or not, for later loads.
void cmd_ipv6(Args &a, std::ostream &)
{
	bool on = a.accept("on");
	if (!on && !a.accept("off"))
		throw ScriptError("ipv6: expected 'on' or 'off'");
	a.done();
	hosted::set_ipv6_available(on);
}

// neigh6 [del] ADDR [MAC] dev NAME
void cmd_neigh6(Args &a, std::ostream &)
{
	bool del = a.accept("del");
	hosted::In6 ip = address6(a, "ADDR");
	uint8_t mac[6] = {};
	if (!del)
		a.mac("MAC", mac);
	if (!a.accept("dev"))
		throw ScriptError("neigh6: expected 'dev NAME'");
	net_device *dev = device6(a, a.word("device name"));
	a.done();
	if (!del) {
		hosted::neigh_set6(ip, std::vector<u8>(mac, mac + 6), dev);
		return;
	}
	if (!hosted::neigh_remove6(ip, dev))
		throw ScriptError("neigh6 del: no entry for that address on '" +
				  std::string(dev->name) + "'");
}

// rx6 IN SRC DST [len N] [payload N] [saddr ADDR] [daddr ADDR]
//     rx6 IN loopback: the gateway's own multicast, looped back
void cmd_rx6(Args &a, std::ostream &out)
{
	std::string in_name = a.word("input device");
	net_device *in = in_name == "-" ? nullptr : device6(a, in_name);
	hosted::In6 saddr = hosted::ipv6("fd00::50"), daddr = hosted::ipv6("fd00::1");
	if (a.accept("loopback")) {
		a.done();
		sk_buff skb = hosted::make_packet6(device6(a, "br-lan"), default_len6,
						   hosted::ipv6("fe80::1"), hosted::ipv6("ff02::1"), 58);
		hosted::loop_back6(skb);
		hosted::receive6(skb, in);
		return;
	}
	uint8_t src[6], dst[6];
	a.mac("SRC", src);
	a.mac("DST", dst);
	u32 len = default_len6;
	long payload = -1;
	while (a.more()) {
		if (a.accept("len"))
			len = static_cast<u32>(a.number("len", UINT32_MAX));
		else if (a.accept("payload"))
			payload = static_cast<long>(a.number("payload", 0xffff));
		else if (a.accept("saddr"))
			saddr = address6(a, "saddr");
		else if (a.accept("daddr"))
			daddr = address6(a, "daddr");
		else
			a.done();
	}
	sk_buff skb = hosted::make_packet6(in ? in : device6(a, "br-lan"), len, saddr, daddr);
	if (payload >= 0) {
		skb.network[4] = static_cast<u8>(payload >> 8);
		skb.network[5] = static_cast<u8>(payload);
	}
	hosted::set_mac_header(skb, dst, src);
	if (!hosted::receive6(skb, in))
		out << "rx6: dropped before PRE_ROUTING\n";
}

// tx6 OUT DADDR [via NEXTHOP | noroute] [len N] [process]
void cmd_tx6(Args &a, std::ostream &)
{
	std::string out_name = a.word("output device");
	net_device *out = out_name == "-" ? nullptr : device6(a, out_name);
	hosted::In6 daddr = address6(a, "DADDR"), nexthop = daddr;
	bool route = true;
	u32 len = default_len6;
	hosted::Context ctx = hosted::Context::softirq;
	while (a.more()) {
		if (a.accept("via"))
			nexthop = address6(a, "via");
		else if (a.accept("noroute"))
			route = false;
		else if (a.accept("len"))
			len = static_cast<u32>(a.number("len", UINT32_MAX));
		else if (a.accept("process"))
			ctx = hosted::Context::process;
		else
			a.done();
	}
	sk_buff skb = hosted::make_packet6(out, len, hosted::ipv6("fd00::1"), daddr);
	hosted::transmit6(skb, route ? &nexthop : nullptr, out, ctx);
}

CommandRegistrar r_ipv6("ipv6", cmd_ipv6);
CommandRegistrar r_neigh6("neigh6", cmd_neigh6);
CommandRegistrar r_rx6("rx6", cmd_rx6);
CommandRegistrar r_tx6("tx6", cmd_tx6);

} // namespace
} // namespace sim
