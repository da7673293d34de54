// Packet buffers: what the hooks read of them, and how the control side
// builds them.
#include <cstring>

#include "net.h"

namespace hosted {

u32 ipv4(u8 a, u8 b, u8 c, u8 d)
{
	return static_cast<u32>(a) << 24 | static_cast<u32>(b) << 16 | static_cast<u32>(c) << 8 | d;
}

static void put_be16(u8 *p, u16 v)
{
	p[0] = static_cast<u8>(v >> 8);
	p[1] = static_cast<u8>(v);
}

static void put_be32(u8 *p, u32 v)
{
	put_be16(p, static_cast<u16>(v >> 16));
	put_be16(p + 2, static_cast<u16>(v));
}

sk_buff make_packet(net_device *dev, u32 len, u16 proto, u32 saddr, u32 daddr)
{
	sk_buff skb;
	skb.protocol = cpu_to_be16(proto);
	skb.len = len;
	skb.dev = dev;
	u8 *ip = skb.network;
	ip[0] = 0x45; // version 4, 20-byte header
	put_be16(ip + 2, len > 0xffff ? 0xffff : static_cast<u16>(len));
	ip[8] = 64; // time to live
	ip[9] = 17; // UDP
	put_be32(ip + 12, saddr);
	put_be32(ip + 16, daddr);
	skb.network_header_set = true;
	put_be16(skb.mac + 12, proto);
	return skb;
}

void set_mac_header(sk_buff &skb, const u8 dest[6], const u8 source[6])
{
	std::memcpy(skb.mac, dest, ETH_ALEN);
	std::memcpy(skb.mac + ETH_ALEN, source, ETH_ALEN);
	skb.mac_header_set = true;
}

static bool have(const sk_buff *skb, const char *what)
{
	if (skb)
		return true;
	fault("%s of no packet buffer", what);
	return false;
}

} // namespace hosted

u16 kernel::skb_protocol(const struct sk_buff *skb)
{
	hosted::service_call("skb_protocol");
	return hosted::have(skb, "skb_protocol") ? skb->protocol : 0;
}

u32 kernel::skb_len(const struct sk_buff *skb)
{
	hosted::service_call("skb_len");
	return hosted::have(skb, "skb_len") ? skb->len : 0;
}

struct net_device *kernel::skb_dev(const struct sk_buff *skb)
{
	hosted::service_call("skb_dev");
	return hosted::have(skb, "skb_dev") ? skb->dev : nullptr;
}

int kernel::skb_mac_header_was_set(const struct sk_buff *skb)
{
	hosted::service_call("skb_mac_header_was_set");
	return hosted::have(skb, "skb_mac_header_was_set") && skb->mac_header_set;
}

const u8 *kernel::skb_mac_header(const struct sk_buff *skb)
{
	hosted::service_call("skb_mac_header");
	if (!hosted::have(skb, "skb_mac_header"))
		return nullptr;
	if (!skb->mac_header_set)
		hosted::fault("skb_mac_header of a buffer whose MAC header is not set");
	return skb->mac;
}

const u8 *kernel::skb_network_header(const struct sk_buff *skb)
{
	hosted::service_call("skb_network_header");
	if (!hosted::have(skb, "skb_network_header"))
		return nullptr;
	if (!skb->network_header_set)
		hosted::fault("skb_network_header of a buffer whose network header is not set");
	return skb->network;
}
