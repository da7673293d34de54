// The hosted kernel's networking: network devices, packet buffers, the
// netfilter hook chains and the ARP and IPv6 neighbour tables, with the
// control side that tests and quorvane-sim use to build devices, fill the
// tables and send packets through the IPv4 and IPv6 hook points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hosted.h"

constexpr size_t IFNAMSIZ = 16; // a name of at most 15 characters and its NUL
constexpr unsigned MAX_ADDR_LEN = 32;
constexpr size_t IPV4_HLEN = 20;
constexpr size_t IPV6_HLEN = 40;
constexpr unsigned NFPROTO_NUMPROTO = 13;
constexpr unsigned NF_MAX_HOOKS = 8;
constexpr unsigned NF_STOLEN = 2;
constexpr unsigned NF_QUEUE = 3;
constexpr unsigned NF_REPEAT = 4;
constexpr unsigned NF_STOP = 5;
constexpr u16 ETH_P_ARP = 0x0806;

// Aligned as the kernel's, which the module's word reads of the name need.
struct alignas(8) net_device {
	char name[IFNAMSIZ];
	u8 addr_len;
};

// A packet buffer as the hooks see it: only what they may read, laid out as
// the kernel's (the module reads the fields by offset, kernel_layout.h). The
// headers are offsets from head, all-ones when not set, and lie in a slot of
// the packet pool that ends where a page no access is allowed to begins:
// head + 0xffff, an unset header, is that page, so reading the MAC or network
// header of a buffer that has none stops the process at once, naming it.
struct sk_buff {
	u16 protocol = 0; // network byte order
	u32 len = 0;
	net_device *dev = nullptr;
	u8 *head;
	u16 mac_header = 0xffff;
	u16 network_header = 0xffff;
	u8 pkt_type = 0; // PACKET_HOST; not read by the module
	// The IPv6 route's next hop (skb_ipv6_nexthop), when it has a route.
	bool has_route6 = false;
	std::array<u8, 16> nexthop6{};
	// The control side's view of the slot: the Ethernet header (h_dest,
	// h_source, EtherType) and the IPv4 or IPv6 header after it.
	u8 *mac;
	u8 *network;

	sk_buff();
	sk_buff(const sk_buff &other);
	sk_buff &operator=(const sk_buff &other);
	~sk_buff();
};

struct neigh_table {
	int family;
};

struct neighbour {
	u8 key[16]; // IPv4 (4 bytes) or IPv6 address, network byte order
	net_device *dev;
	u8 ha[MAX_ADDR_LEN];
	bool listed; // in the table
	bool destroyed;
	unsigned refs; // taken by lookups and not released
};

namespace hosted {

// ---- devices -------------------------------------------------------------------
// Names are taken as written, case kept; "br-lan" and "BR-LAN" are two
// devices. A device lives until reset.
bool valid_device_name(const std::string &name); // 1 to 15 characters
// Null when the name is invalid or taken.
net_device *add_device(const std::string &name, unsigned addr_len = ETH_ALEN);
net_device *find_device(const std::string &name);
net_device *device(const std::string &name); // found, or created with addr_len 6

// ---- packets -------------------------------------------------------------------
// An IPv4-path buffer of `len` bytes on `dev` whose protocol is `proto` (host
// order) and whose IPv4 header carries saddr and daddr (host order).
sk_buff make_packet(net_device *dev, u32 len, u16 proto, u32 saddr, u32 daddr);
void set_mac_header(sk_buff &skb, const u8 dest[6], const u8 source[6]);
// What the host hands back to its own receive path when it sends to a
// multicast group it has joined: the IPv4 header made ihl words long (5
// plain; 6 and more carry the Router Alert option that IGMP sends, then
// no-operation options), the MAC header reset onto it, pkt_type
// PACKET_LOOPBACK. Nothing of an Ethernet header is in front.
constexpr u8 PACKET_LOOPBACK = 5;
void loop_back(sk_buff &skb, unsigned ihl);
// The message for an access at addr to a packet pool's guard page, or null
// when addr is not in one.
const char *packet_guard_fault(const void *addr);
u32 ipv4(u8 a, u8 b, u8 c, u8 d); // host order

// ---- netfilter -------------------------------------------------------------------
// Runs the hooks of one family and hook point in ascending priority in the
// current context, each with a continuation that must never be called. A
// verdict other than NF_ACCEPT ends the run; the last verdict is returned.
// When the run is over, every neighbour reference taken during it must have
// been released.
unsigned run_hooks(u8 pf, unsigned hooknum, sk_buff *skb, const net_device *in,
		   const net_device *out);

// The hooks registered at a hook point, in the order they run.
std::vector<const nf_hook_ops *> hook_chain(u8 pf, unsigned hooknum);
bool hook_registered(const nf_hook_ops *ops);

// Registrations and unregistrations in the order they happened. The observer,
// when set, sees each one as it happens (after a registration takes effect,
// before an unregistration returns).
struct NfEvent {
	bool registered; // false: unregistered
	const nf_hook_ops *ops;
	int result; // of a registration
};
const std::vector<NfEvent> &nf_events();
void set_nf_observer(std::function<void(const NfEvent &)> observer);

// The k-th nf_register_hook call from now (k from 1) fails with `err`,
// registering nothing; k = 0 ends a pending failure.
void fail_registration(unsigned k, int err = -ENOMEM);

// ---- the IPv4 path ------------------------------------------------------------------
// A received packet: PRE_ROUTING in softirq context, input device `in`.
void receive(const sk_buff &skb, const net_device *in);
// A packet leaving through `out` (POST_ROUTING): in softirq context for
// forwarded packets and kernel work, in process context for a packet that a
// process sends.
void transmit(const sk_buff &skb, const net_device *out, Context ctx);
// The hooks of a hook point called with no packet, in softirq context.
void receive_nothing();
void transmit_nothing();

// ---- the ARP neighbour table --------------------------------------------------------------
// Puts or replaces the entry of ip (host order) on dev; ha is copied, the
// rest of the entry's address is zero. A replaced entry is updated in place,
// as the kernel updates an entry that others may hold.
void neigh_set(u32 ip, const std::vector<u8> &ha, net_device *dev);
bool neigh_remove(u32 ip, net_device *dev); // false when there was none
size_t neigh_entries();                     // entries in the table
unsigned neigh_refs();                      // references taken by lookups, not released
unsigned neigh_lookups();                   // lookups since reset
unsigned neigh_destroyed();                 // entries destroyed since reset
// ---- IPv6 ------------------------------------------------------------------------
using In6 = std::array<u8, 16>;
In6 ipv6(const char *text); // an address as inet_pton reads it; faults on a bad one

// The neighbour discovery table (nd_table_get hands it out while IPv6 is
// available), and its entries, as neigh_set and neigh_remove.
extern neigh_table nd_tbl;
void neigh_set6(const In6 &ip, const std::vector<u8> &ha, net_device *dev);
bool neigh_remove6(const In6 &ip, net_device *dev);
// A kernel without IPv6 (booted with ipv6.disable=1, or its module absent):
// nd_table_get gives nothing. Available after reset.
void set_ipv6_available(bool available);
unsigned nd_table_holds(); // nd_table_get calls not matched by nd_table_put

// An IPv6 buffer of `len` bytes on `dev`: the fixed header with the payload
// length len - 40 (0 beyond 65575, a jumbogram's), next header `next`, hop
// limit 64, saddr and daddr; protocol ETH_P_IPV6. Bytes after the fixed
// header that fit the slot (8) may be set through network + 40.
constexpr size_t IPV6_SLOT_EXTRA = 8;
sk_buff make_packet6(net_device *dev, u32 len, const In6 &saddr, const In6 &daddr, u8 next = 17);
// The gateway's own multicast looped back to its receive path, as loop_back.
void loop_back6(sk_buff &skb);

// A received IPv6 packet: what the kernel checks before PRE_ROUTING, then
// the hooks at NFPROTO_IPV6 in softirq context. A buffer shorter than the
// fixed header, of another version, or with a payload length beyond what it
// carries is dropped before the hooks; one with more is cut to its payload
// length; a hop-by-hop header with a jumbo payload option (payload length
// 0) gives the length instead, and is dropped when that is 65535 or less or
// beyond what the buffer carries. False when the packet was dropped.
bool receive6(const sk_buff &skb, const net_device *in);
// The length the hooks see for a received buffer, or nothing (dropped).
bool ipv6_received_len(const sk_buff &skb, u32 *len);
// A packet leaving through `out` at POST_ROUTING of NFPROTO_IPV6 whose
// route's next hop is `nexthop` (null: no route).
void transmit6(const sk_buff &skb, const In6 *nexthop, const net_device *out, Context ctx);

// Faults a read of n bytes at src that lies in an entry's hardware address
// unless the reader holds a reference with software interrupts off.
void check_neigh_ha_read(const void *src, size_t n);

} // namespace hosted
