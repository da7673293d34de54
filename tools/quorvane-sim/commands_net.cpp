// Commands on devices, the ARP table and packets: dev, neigh, rx, tx.
#include <ostream>

#include "hosted/net.h"
#include "script.h"

namespace sim {
namespace {

constexpr u32 default_len = 84;
// The first octet is in the top byte, the same order that a.ip() must return, since tx can replace
// this value with one parsed from "saddr".
constexpr u32 default_saddr = 0xc0a80101; // 192.168.1.1

// A device named in a command: created with addr_len 6 when it is new.
net_device *named_device(Args &a, const std::string &name)
{
	if (!hosted::valid_device_name(name))
		throw ScriptError(a.command() + ": bad device name '" + name + "'");
	return hosted::device(name);
}

// "-" for no device.
net_device *optional_device(Args &a, const char *what)
{
	// "-" is tested before the name is checked or a device is made, so it cannot name a device
	// here.
	std::string name = a.word(what);
	return name == "-" ? nullptr : named_device(a, name);
}

u16 protocol(Args &a)
{
	std::string w = a.word("protocol");
	if (w == "ip")
		return ETH_P_IP;
	if (w == "arp")
		return ETH_P_ARP;
	if (w == "ipv6")
		return ETH_P_IPV6;
	// Anything but the three names must be a number that fits 16 bits: 65535 passes, 65536 is
	// refused. v is read only after parse_number() has succeeded.
	uint64_t v;
	if (!parse_number(w, v) || v > 0xffff)
		throw ScriptError(a.command() + ": bad protocol '" + w + "'");
	return static_cast<u16>(v);
}

void cmd_dev(Args &a, std::ostream &)
{
	std::string name = a.word("device name");
	unsigned addr_len = ETH_ALEN;
	if (a.accept("addr_len"))
		addr_len = static_cast<unsigned>(a.number("addr_len", MAX_ADDR_LEN));
	a.done();
	if (!hosted::valid_device_name(name))
		throw ScriptError("dev: bad device name '" + name + "' (1 to 15 characters)");
	// The other commands create a device on first use, with the default address length. A "dev"
	// line that sets addr_len must therefore come before them, or it ends here.
	if (hosted::find_device(name))
		throw ScriptError("dev: device '" + name + "' exists");
	hosted::add_device(name, addr_len);
}

void cmd_neigh(Args &a, std::ostream &out)
{
	if (a.accept("refs")) {
		a.done();
		out << "neigh refs: " << hosted::neigh_refs() << "\n";
		return;
	}
	bool del = a.accept("del");
	uint32_t ip = a.ip("IP");
	// Filled in only when adding; "del" takes no MAC and looks the entry up by IP and device
	// alone.
	uint8_t mac[6] = {};
	if (!del)
		a.mac("MAC", mac);
	if (!a.accept("dev"))
		throw ScriptError("neigh: expected 'dev NAME'");
	net_device *dev = named_device(a, a.word("device name"));
	a.done();
	if (!del) {
		hosted::neigh_set(ip, std::vector<u8>(mac, mac + 6), dev);
		return;
	}
	if (!hosted::neigh_remove(ip, dev))
		throw ScriptError("neigh del: no entry for that address on '" +
				  std::string(dev->name) + "'");
}

void cmd_rx(Args &a, std::ostream &)
{
	if (a.accept("none")) {
		a.done();
		hosted::receive_nothing();
		return;
	}
	net_device *in = optional_device(a, "input device");
	// rx IN loopback [ihl N]: the gateway's own multicast, looped back.
	if (a.accept("loopback")) {
		// The header length counts 4-byte words, so 5 is a plain 20-byte IPv4 header and 15 the
		// 60-byte maximum. number() enforces only the upper bound; the lower one is checked below.
		unsigned ihl = 5;
		if (a.accept("ihl"))
			ihl = static_cast<unsigned>(a.number("ihl", 15));
		a.done();
		if (ihl < 5)
			throw ScriptError("rx: ihl is 5 to 15");
		sk_buff skb = hosted::make_packet(named_device(a, "br-lan"), 84, ETH_P_IP,
						  default_saddr, 0xe0000016);
		hosted::loop_back(skb, ihl);
		hosted::receive(skb, in);
		return;
	}
	uint8_t src[6], dst[6];
	a.mac("SRC", src);
	a.mac("DST", dst);
	u32 len = default_len;
	u16 proto = ETH_P_IP;
	std::string skbdev_name;
	bool mac = true;
	// Options may come in any order, and a repeated one overrides the earlier. done() is reached
	// only with an unknown word still waiting, and the loop relies on it throwing there, as it
	// would otherwise never end.
	while (a.more()) {
		if (a.accept("len"))
			len = static_cast<u32>(a.number("len", UINT32_MAX));
		else if (a.accept("proto"))
			proto = protocol(a);
		else if (a.accept("skbdev"))
			skbdev_name = a.word("device name");
		else if (a.accept("nomac"))
			mac = false;
		else
			a.done();
	}
	// The buffer belongs to the input device unless named otherwise.
	net_device *skbdev = in;
	// "rx eth0 ..." uses eth0, "rx - ..." falls back to br-lan, and "skbdev ra0" wins over both,
	// so skbdev is not null when the packet is made.
	if (!skbdev_name.empty() || !in)
		skbdev = named_device(a, skbdev_name.empty() ? "br-lan" : skbdev_name);
	sk_buff skb = hosted::make_packet(skbdev, len, proto, 0, 0);
	// SRC and DST are still required with "nomac", but go unused. The call takes the destination
	// first, the reverse of the command line.
	if (mac)
		hosted::set_mac_header(skb, dst, src);
	hosted::receive(skb, in);
}

void cmd_tx(Args &a, std::ostream &)
{
	if (a.accept("none")) {
		a.done();
		hosted::transmit_nothing();
		return;
	}
	net_device *out = optional_device(a, "output device");
	u32 daddr = a.ip("DADDR");
	u32 saddr = default_saddr;
	u32 len = default_len;
	u16 proto = ETH_P_IP;
	// Packets are sent in softirq context unless the line says "process".
	hosted::Context ctx = hosted::Context::softirq;
	while (a.more()) {
		if (a.accept("saddr"))
			saddr = a.ip("saddr");
		else if (a.accept("len"))
			len = static_cast<u32>(a.number("len", UINT32_MAX));
		else if (a.accept("proto"))
			proto = protocol(a);
		else if (a.accept("process"))
			ctx = hosted::Context::process;
		else
			a.done();
	}
	// With "-" as OUT, both the packet's device and the output device are null.
	hosted::transmit(hosted::make_packet(out, len, proto, saddr, daddr), out, ctx);
}

CommandRegistrar r_dev("dev", cmd_dev);
CommandRegistrar r_neigh("neigh", cmd_neigh);
CommandRegistrar r_rx("rx", cmd_rx);
CommandRegistrar r_tx("tx", cmd_tx);

} // namespace
} // namespace sim
