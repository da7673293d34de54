// Packet buffers: their storage in the packet pool, and how the control side
// builds them. The hooks read them inline, by the layout (kernel_layout.h).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net.h"

namespace hosted {

// ---- the packet pool -------------------------------------------------------------
// Chunks of page pairs: a page of slots, then a page that allows no access.
// Every slot of a page shares one head, the guard page's address less
// 0xffff, so that a header offset of all ones (never set) points into the
// guard page, and a set header is the slot's offset from that head.
namespace {

// An Ethernet and an IPv4 header, or an IPv6 header and 8 bytes after it
// (a hop-by-hop header with a jumbo payload option), rounded up.
constexpr size_t slot_size = 64;
constexpr size_t pairs_per_chunk = 64;
constexpr uintptr_t unset = 0xffff;
static_assert(ETH_HLEN + IPV4_HLEN <= slot_size);
static_assert(ETH_HLEN + IPV6_HLEN + IPV6_SLOT_EXTRA <= slot_size);

struct chunk {
	uintptr_t start;
	size_t length;
};

// Never destroyed: a packet buffer of static storage may outlive them.
std::vector<chunk> &chunks = *new std::vector<chunk>;
std::vector<u8 *> &free_slots = *new std::vector<u8 *>;

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

void add_chunk()
{
	size_t pg = page(), length = 2 * pg * pairs_per_chunk;
	void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		std::perror("hosted kernel: packet pool");
		std::abort();
	}
	auto base = static_cast<u8 *>(p);
	for (size_t i = 0; i < pairs_per_chunk; i++) {
		u8 *slots = base + 2 * pg * i;
		if (mprotect(slots + pg, pg, PROT_NONE)) {
			std::perror("hosted kernel: packet pool guard");
			std::abort();
		}
		for (size_t s = pg / slot_size; s-- > 0;)
			free_slots.push_back(slots + s * slot_size);
	}
	chunks.push_back({reinterpret_cast<uintptr_t>(p), length});
	install_segv_report();
}

u8 *take_slot()
{
	if (free_slots.empty())
		add_chunk();
	u8 *slot = free_slots.back();
	free_slots.pop_back();
	std::memset(slot, 0, slot_size);
	return slot;
}

// The guard page after a slot.
uintptr_t guard_of(const u8 *slot)
{
	return (reinterpret_cast<uintptr_t>(slot) & ~(page() - 1)) + page();
}

void place(sk_buff &skb, u8 *slot)
{
	skb.head = reinterpret_cast<u8 *>(guard_of(slot) - unset);
	skb.mac = slot;
	skb.network = slot + ETH_HLEN;
}

u16 offset_of(const sk_buff &skb, const u8 *p)
{
	return static_cast<u16>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(skb.head));
}

} // namespace

const char *packet_guard_fault(const void *addr)
{
	auto a = reinterpret_cast<uintptr_t>(addr);
	for (const chunk &c : chunks) {
		if (a < c.start || a >= c.start + c.length)
			continue;
		if ((a - c.start) / page() % 2 == 0)
			return nullptr; // a page of slots
		return "hosted kernel: a packet header that was never set (skb_mac_header or "
		       "skb_network_header of a buffer without one) was read\n";
	}
	return nullptr;
}

// A header of `from` at the same place in `to`'s slot.
u16 rebase(const sk_buff &to, const sk_buff &from, u16 header)
{
	if (header == unset)
		return header;
	return static_cast<u16>(offset_of(to, to.mac) + (header - offset_of(from, from.mac)));
}

} // namespace hosted

sk_buff::sk_buff()
{
	hosted::place(*this, hosted::take_slot());
}

sk_buff::sk_buff(const sk_buff &other)
	: protocol(other.protocol), len(other.len), dev(other.dev), pkt_type(other.pkt_type),
	  has_route6(other.has_route6), nexthop6(other.nexthop6)
{
	hosted::place(*this, hosted::take_slot());
	std::memcpy(mac, other.mac, hosted::slot_size);
	mac_header = hosted::rebase(*this, other, other.mac_header);
	network_header = hosted::rebase(*this, other, other.network_header);
}

sk_buff &sk_buff::operator=(const sk_buff &other)
{
	if (this == &other)
		return *this;
	protocol = other.protocol;
	len = other.len;
	dev = other.dev;
	pkt_type = other.pkt_type;
	has_route6 = other.has_route6;
	nexthop6 = other.nexthop6;
	std::memcpy(mac, other.mac, hosted::slot_size);
	mac_header = hosted::rebase(*this, other, other.mac_header);
	network_header = hosted::rebase(*this, other, other.network_header);
	return *this;
}

sk_buff::~sk_buff()
{
	hosted::free_slots.push_back(mac);
}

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
	skb.network_header = offset_of(skb, skb.network);
	put_be16(skb.mac + 12, proto);
	return skb;
}

void set_mac_header(sk_buff &skb, const u8 dest[6], const u8 source[6])
{
	std::memcpy(skb.mac, dest, ETH_ALEN);
	std::memcpy(skb.mac + ETH_ALEN, source, ETH_ALEN);
	skb.mac_header = offset_of(skb, skb.mac);
}

void loop_back(sk_buff &skb, unsigned ihl)
{
	u8 *ip = skb.network;
	size_t room = slot_size - ETH_HLEN;
	if (ihl < 5 || ihl * 4 > room) {
		fault("loop_back: an IPv4 header of %u words does not fit the packet pool's slot", ihl);
		return;
	}
	ip[0] = static_cast<u8>(0x40 | ihl);
	ip[1] = 0xc0; // precedence: network control, as IGMP has it
	ip[8] = 1;    // a link-local group
	ip[9] = 2;    // IGMP
	if (ihl > 5) {
		const u8 router_alert[4] = {0x94, 0x04, 0x00, 0x00};
		std::memcpy(ip + IPV4_HLEN, router_alert, sizeof(router_alert));
		std::memset(ip + IPV4_HLEN + 4, 0x01, ihl * 4 - IPV4_HLEN - 4);
	}
	skb.mac_header = skb.network_header;
	skb.pkt_type = PACKET_LOOPBACK;
}

} // namespace hosted
