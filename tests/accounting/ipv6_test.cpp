// IPv6 with the ipv6 parameter: its reading and load-time life, learning
// and counting at the IPv6 ingress into the same records as IPv4, the
// egress through the neighbour discovery table by the route's next hop, the
// lengths the kernel leaves a received packet, and a kernel without IPv6.
#include <cstring>

#include "accounting_test.h"

namespace qvtest {
namespace {

const Mac host = mac_of("00:0c:29:12:34:56");
const Mac other = mac_of("00:0c:29:ab:cd:ef");
const u32 host_ip = hosted::ipv4(192, 168, 1, 50);
const hosted::In6 host6 = hosted::ipv6("fd00::50");
const hosted::In6 host6_global = hosted::ipv6("2001:db8::50");
const hosted::In6 router6 = hosted::ipv6("fe80::1"); // a LAN router's address
const hosted::In6 far6 = hosted::ipv6("2001:db8:ffff::9"); // behind that router
const hosted::In6 gw6 = hosted::ipv6("fd00::1");
const hosted::In6 unspecified = hosted::ipv6("::");

// The defaults describe a plain frame from host to the gateway on br-lan, so a test names only
// what it changes. len is the length of the whole IPv6 packet, its 40-byte header included: 104
// leaves a payload of 64.
struct Rx6 {
	const char *in = "br-lan";
	Mac src = host;
	Mac dst = gateway;
	u32 len = 104;
	hosted::In6 saddr = host6;
	hosted::In6 daddr = gw6;
	bool looped = false;
	u8 next = 17;
};

// Runs the accounting tests against a module loaded with ipv6=1. The base fixture has already
// loaded it without the parameter, and the parameter is read at load only, so SetUp has to unload
// and load again.
class Ipv6 : public AccountingTest {
protected:
	void SetUp() override
	{
		AccountingTest::SetUp();
		unload();
		log();
		ASSERT_EQ(hosted::load_module(quorvane_module, "ipv6=1"), 0);
		// Drops the lines of the reload, so a test that compares the whole log sees only what its
		// own packets caused.
		log();
		// A known tick, which tests compare with the time stamps of the records.
		hosted::set_jiffies(1000);
	}

	// A null r.in still needs a device to build the buffer on, so br-lan stands in here; rx6 hands
	// the null itself to the receive path. A looped packet gets no MAC addresses from r: src and
	// dst are ignored for it.
	sk_buff packet6(const Rx6 &r)
	{
		sk_buff skb = hosted::make_packet6(dev(r.in ? r.in : "br-lan"), r.len, r.saddr, r.daddr,
						   r.next);
		if (r.looped)
			hosted::loop_back6(skb);
		else
			hosted::set_mac_header(skb, r.dst.data(), r.src.data());
		return skb;
	}
	// True when the packet passes the hosted kernel's own checks and reaches the hooks. It says
	// nothing about whether the module counted it.
	bool rx6(const Rx6 &r) { return hosted::receive6(packet6(r), dev(r.in)); }

	// nexthop is what the route lookup yields for daddr; null stands for a packet without a route.
	// The shorter overload below makes the destination its own next hop, as for an on-link host.
	void tx6(const hosted::In6 &daddr, const hosted::In6 *nexthop, u32 len = 104,
		 const char *out = "br-lan")
	{
		sk_buff skb = hosted::make_packet6(dev(out), len, gw6, daddr);
		hosted::transmit6(skb, nexthop, dev(out), hosted::Context::softirq);
	}
	void tx6(const hosted::In6 &daddr, u32 len = 104) { tx6(daddr, &daddr, len); }

	void nd(const hosted::In6 &ip, const Mac &ha, const char *on = "br-lan")
	{
		hosted::neigh_set6(ip, std::vector<u8>(ha.begin(), ha.end()), hosted::device(on));
	}

	// The counter is read while the lock object is alive: the return value is taken before the
	// lock is released at the end of the scope. Misses in the neighbour discovery table go into
	// this same counter.
	unsigned long arp_miss()
	{
		quorvane_table_lock lock;
		return quorvane_counts.arp_miss;
	}
};

// ---- the parameter ----------------------------------------------------------

using Ipv6Param = KernelTest;

// The accepted values show how little of the text is looked at: "yes-" passes on its first letter,
// while "o" alone is refused because only the next letter tells "on" from "off". An empty value is
// refused too, which differs from not giving the parameter at all.
TEST_F(Ipv6Param, ReadsAYesOrNoAtLoadAndIsReadOnlyAfterwards)
{
	const struct {
		const char *arg;
		int result;
		const char *value;
	} cases[] = {
		{"", 0, "N"},          {"ipv6=1", 0, "Y"},    {"ipv6=y", 0, "Y"},
		{"ipv6=Y", 0, "Y"},    {"ipv6=on", 0, "Y"},   {"ipv6=0", 0, "N"},
		{"ipv6=n", 0, "N"},    {"ipv6=off", 0, "N"},  {"ipv6=", -EINVAL, nullptr},
		{"ipv6=2", -EINVAL, nullptr}, {"ipv6=yes-", 0, "Y"}, {"ipv6=o", -EINVAL, nullptr},
		{"ipv6=true", -EINVAL, nullptr},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(hosted::load_module(quorvane_module, c.arg), c.result) << c.arg;
		// A refused load has no parameter to read, and value is null in these rows, so the string
		// comparisons below must not be reached.
		if (c.result) {
			EXPECT_FALSE(hosted::module_loaded()) << c.arg;
			continue;
		}
		std::string v;
		// Two bytes are read: the letter and its newline.
		EXPECT_EQ(hosted::param_read("ipv6", &v), 2) << c.arg;
		EXPECT_EQ(v, std::string(c.value) + "\n") << c.arg;
		EXPECT_EQ(hosted::param_write("ipv6", "1"), -EACCES) << c.arg;
		EXPECT_EQ(hosted::param_read("ipv6", &v), 2);
		EXPECT_EQ(v, std::string(c.value) + "\n") << "a refused write changes nothing";
		EXPECT_EQ(hosted::hook_chain(NFPROTO_IPV6, NF_INET_PRE_ROUTING).size(),
			  c.value[0] == 'Y' ? 1u : 0u)
			<< c.arg;
		unload();
		EXPECT_EQ(hosted::nd_table_holds(), 0u) << c.arg;
	}
	log();
}

TEST_F(Ipv6Param, OffIsTheIpv4ModuleAlone)
{
	load();
	EXPECT_EQ(hosted::nd_table_holds(), 0u);
	for (unsigned hook : {NF_INET_PRE_ROUTING, NF_INET_POST_ROUTING})
		EXPECT_TRUE(hosted::hook_chain(NFPROTO_IPV6, hook).empty());
	// Two events are the two IPv4 registrations, so nothing was tried for IPv6, not even a
	// registration undone later.
	EXPECT_EQ(hosted::nf_events().size(), 2u);
	EXPECT_EQ(hosted::log_lines(), std::vector<std::string>{"quorvane.ko installed "});
	unload();
	log();
}

TEST_F(Ipv6Param, OnRegistersBothHooksAfterIpv4AndGivesTheTableBackAtUnload)
{
	ASSERT_EQ(hosted::load_module(quorvane_module, "ipv6=1"), 0);
	EXPECT_EQ(hosted::nd_table_holds(), 1u);
	EXPECT_EQ(hosted::hook_chain(NFPROTO_IPV6, NF_INET_PRE_ROUTING),
		  std::vector<const nf_hook_ops *>{&quorvane_pre6_ops});
	EXPECT_EQ(hosted::hook_chain(NFPROTO_IPV6, NF_INET_POST_ROUTING),
		  std::vector<const nf_hook_ops *>{&quorvane_post6_ops});
	EXPECT_EQ(quorvane_pre6_ops.priority, INT_MAX);
	EXPECT_EQ(quorvane_post6_ops.priority, INT_MAX);
	unload();
	// Egress comes before ingress and IPv4 before IPv6, at load and again at unload. Unloading
	// therefore repeats the order of loading and does not reverse it; the first four events are
	// registrations, the last four removals.
	const std::vector<const nf_hook_ops *> order = {&quorvane_post_ops,  &quorvane_pre_ops,
							&quorvane_post6_ops, &quorvane_pre6_ops,
							&quorvane_post_ops,  &quorvane_pre_ops,
							&quorvane_post6_ops, &quorvane_pre6_ops};
	const auto &ev = hosted::nf_events();
	ASSERT_EQ(ev.size(), order.size());
	for (size_t i = 0; i < ev.size(); i++) {
		EXPECT_EQ(ev[i].ops, order[i]) << i;
		EXPECT_EQ(ev[i].registered, i < 4) << i;
	}
	EXPECT_EQ(hosted::nd_table_holds(), 0u);
	log();
}

// Each registration of the four failing in turn: the load fails and leaves
// no hook, no table and no memory behind.
TEST_F(Ipv6Param, AFailedIpv6RegistrationUndoesTheLoad)
{
	// A load registers post, pre, post6 and pre6 in that order, so the third and fourth are the
	// IPv6 hooks. By then both IPv4 hooks are in place and have to be taken out again.
	for (unsigned k = 3; k <= 4; k++) {
		hosted::fail_registration(k, -ENOMEM);
		EXPECT_EQ(hosted::load_module(quorvane_module, "ipv6=1"), -ENOMEM) << k;
		for (const nf_hook_ops *ops :
		     {&quorvane_pre_ops, &quorvane_post_ops, &quorvane_pre6_ops, &quorvane_post6_ops})
			EXPECT_FALSE(hosted::hook_registered(ops)) << k;
		EXPECT_EQ(hosted::nd_table_holds(), 0u) << k;
		EXPECT_EQ(hosted::alloc_stats().blocks, 0u) << k;
		// The pointer is cleared as well as the hold given back, so nothing is left pointing at a
		// table the module no longer holds.
		EXPECT_EQ(quorvane_nd_tbl, nullptr) << k;
	}
	log();
}

// A missing IPv6 does not fail the load, though the parameter asked for it. The module goes on as
// the IPv4 one, and the notice comes before the installed line.
TEST_F(Ipv6Param, AKernelWithoutIpv6LoadsCountsIpv4AndSaysSoOnce)
{
	hosted::set_ipv6_available(false);
	ASSERT_EQ(hosted::load_module(quorvane_module, "ipv6=1"), 0);
	EXPECT_EQ(hosted::log_lines(),
		  (std::vector<std::string>{
			  "quorvane: IPv6 is not available in this kernel; counting IPv4 only",
			  "quorvane.ko installed "}));
	log();
	EXPECT_TRUE(hosted::hook_chain(NFPROTO_IPV6, NF_INET_PRE_ROUTING).empty());
	EXPECT_TRUE(hosted::hook_chain(NFPROTO_IPV6, NF_INET_POST_ROUTING).empty());
	EXPECT_EQ(quorvane_nd_tbl, nullptr);

	sk_buff skb = hosted::make_packet(hosted::device("br-lan"), 84, ETH_P_IP, 0, 0);
	hosted::set_mac_header(skb, gateway.data(), host.data());
	hosted::receive(skb, hosted::device("br-lan"));
	// The first frame taught the address and was not counted, so after two frames of 84 bytes the
	// total is 84, not 168.
	hosted::receive(skb, hosted::device("br-lan"));
	EXPECT_EQ(find(host)->tx_bytes, 84u);
	unload();
	EXPECT_EQ(log(), (std::vector<std::string>{"quorvane_add_entry: adding 00:0c:29:12:34:56.",
						   "quorvane.ko uninstalled"}))
		<< "said once";
}

// ---- ingress --------------------------------------------------------------------

TEST_F(Ipv6, AFrameFromAPortLearnsByMacAndLaterOnesCount)
{
	ASSERT_TRUE(rx6({}));
	quorvane_entry *e = find(host);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(std::string(e->ifname), "br-lan");
	EXPECT_EQ(e->tx_bytes, 0u) << "the frame that teaches is not counted, as for IPv4";
	EXPECT_EQ(log(), std::vector<std::string>{"quorvane_add_entry: adding 00:0c:29:12:34:56."});
	// Moves the clock on from 1000, so the stamp checked below can only come from the counted
	// frames. They add up to 1280 + 1500 = 2780, although the second has another source address:
	// the record goes by MAC.
	hosted::set_jiffies(1300);
	rx6({.len = 1280});
	rx6({.len = 1500, .saddr = host6_global});
	EXPECT_EQ(e->tx_bytes, 2780u);
	EXPECT_EQ(e->last_tx_jiffies, 1300u);
}

// The first frame teaches, the other three count: 200 + 84 + 300 = 584 bytes up. Downwards each
// family finds the MAC through its own neighbour table, and 1000 + 1400 = 2400 bytes land in the
// one record.
TEST_F(Ipv6, BothFamiliesOfOneMacShareOneRecord)
{
	rx(host, 84);  // learns
	rx6({.len = 200});
	rx(host, 84);
	rx6({.len = 300});
	EXPECT_EQ(records(), 1u);
	EXPECT_EQ(find(host)->tx_bytes, 584u);

	neigh(host_ip, host);
	nd(host6, host);
	tx(host_ip, 1000);
	tx6(host6, 1400);
	EXPECT_EQ(find(host)->rx_bytes, 2400u);
}

TEST_F(Ipv6, FramesThatAreNoHostsTeachNothing)
{
	const Mac bcast = mac_of("ff:ff:ff:ff:ff:ff");
	const Mac mcast6 = mac_of("33:33:00:00:00:01");
	// The looped cases depend on next header 58. Read as a MAC source, byte 6 is then 0x3a, whose
	// lowest bit is clear, so it passes for a unicast address. The default 17 is 0x11 with that
	// bit set, and the frame would be turned away as a group source without testing the loopback
	// rule.
	const struct {
		const char *what;
		Rx6 r;
	} cases[] = {
		// ICMPv6 (58): read as a MAC header, bytes 6..11 of the IPv6
		// header make a unicast source address
		{"the gateway's ping to ff02::1 looped back",
		 {.daddr = hosted::ipv6("ff02::1"), .looped = true, .next = 58}},
		{"a router advertisement looped back",
		 {.saddr = hosted::ipv6("fe80::1"), .daddr = hosted::ipv6("ff02::1"), .looped = true,
		  .next = 58}},
		{"multicast destination MAC", {.dst = mcast6, .daddr = hosted::ipv6("ff02::1")}},
		{"broadcast destination MAC", {.dst = bcast}},
		{"group source MAC", {.src = mac_of("01:00:5e:00:00:01")}},
		{"not the bridge", {.in = "eth0"}},
		{"no input device", {.in = nullptr}},
		{"duplicate address detection from a new MAC", {.saddr = unspecified}},
	};
	for (const auto &c : cases) {
		rx6(c.r);
		// The table is not emptied between cases, so if several fail, the first one named is the
		// one that taught.
		EXPECT_EQ(records(), 0u) << c.what;
	}
	EXPECT_EQ(log(), std::vector<std::string>{});
}

// An unspecified source address stops learning but not counting. Both frames keep the gateway's
// MAC as destination, so it is not a multicast MAC that keeps the second sender out.
TEST_F(Ipv6, DuplicateAddressDetectionCountsForAKnownHost)
{
	rx6({});
	log();
	rx6({.len = 72, .saddr = unspecified, .daddr = hosted::ipv6("ff02::1:ff00:50")});
	rx6({.src = other, .len = 72, .saddr = unspecified});
	EXPECT_EQ(find(host)->tx_bytes, 72u);
	EXPECT_EQ(find(other), nullptr);
	EXPECT_EQ(records(), 1u);
}

// What the kernel leaves of a buffer before PRE_ROUTING is what is counted:
// the payload length's packet, never the buffer's length when that differs.
TEST_F(Ipv6, TheLengthCountedIsWhatTheKernelLeavesThePacket)
{
	rx6({}); // learn
	// Without a jumbo option the length is 40 plus the payload field: 40 + 8 = 48 of a 64-byte
	// buffer, and 40 + 61 = 101 is more than 100, so that packet is dropped. The jumbo length is
	// added to 40 likewise, 69960 giving 70000, and is refused when it would have fitted the
	// 16-bit field, as 960 would.
	const struct {
		const char *what;
		u32 buffer;
		u16 payload;
		u8 next;
		u32 jumbo; // 0: no hop-by-hop jumbo option
		// False when the packet is dropped before the hooks run; counted is then 0.
		bool reaches;
		u32 counted;
	} cases[] = {
		{"exact", 1500, 1460, 17, 0, true, 1500},
		{"trailing padding cut off", 64, 8, 17, 0, true, 48},
		{"header alone", 40, 0, 59, 0, true, 40},
		{"claims more than it carries", 100, 61, 17, 0, false, 0},
		{"shorter than the fixed header", 39, 0, 59, 0, false, 0},
		{"a jumbogram", 70000, 0, 0, 69960, true, 70000},
		{"a jumbogram with a tail", 70010, 0, 0, 69960, true, 70000},
		{"a jumbo option of a small length", 1000, 0, 0, 960, false, 0},
		{"a jumbo option beyond the buffer", 70000, 0, 0, 69961, false, 0},
		{"hop-by-hop without a jumbo option", 300, 0, 0, 0, true, 300},
		{"an extension chain in the payload", 200, 160, 43, 0, true, 200},
		{"a fragment", 1280, 1240, 44, 0, true, 1280},
	};
	for (const auto &c : cases) {
		// One record gathers the bytes of all the cases, so each is judged by the difference.
		u64 before = find(host)->tx_bytes;
		sk_buff skb = packet6({.len = c.buffer});
		u8 *ip = skb.network;
		// Overwrites the length and next header that make_packet6 wrote, so the header can
		// disagree with the buffer. The payload length is big-endian: 1460 is 0x05b4, stored as 05
		// then b4.
		ip[4] = static_cast<u8>(c.payload >> 8);
		ip[5] = static_cast<u8>(c.payload);
		ip[6] = c.next;
		// Builds the hop-by-hop header after the fixed one: byte 40 names the header that follows
		// it, bytes 42 and 43 are the option's type and length, and bytes 44 to 47 hold the jumbo
		// length in big-endian order. The rows with next 0 all have buffers long enough for these
		// writes.
		if (c.next == 0) {
			ip[40] = 17;
			if (c.jumbo) {
				ip[42] = 0xc2;
				ip[43] = 4;
				for (int i = 0; i < 4; i++)
					ip[44 + i] = static_cast<u8>(c.jumbo >> (24 - 8 * i));
			}
		}
		EXPECT_EQ(hosted::receive6(skb, dev("br-lan")), c.reaches) << c.what;
		EXPECT_EQ(find(host)->tx_bytes - before, c.counted) << c.what;
	}
	sk_buff v4 = packet6({});
	// The version is the upper half of the first byte, so 0x45 claims IPv4 on the IPv6 receive
	// path.
	v4.network[0] = 0x45;
	EXPECT_FALSE(hosted::receive6(v4, dev("br-lan"))) << "another version";
}

// ---- egress ----------------------------------------------------------------------

TEST_F(Ipv6, EgressCountsTheHostOfTheRoutesNextHop)
{
	const Mac router = mac_of("00:0c:29:00:00:99");
	rx6({});
	rx6({.src = router, .saddr = router6});
	log();
	nd(host6, host);
	nd(router6, router);
	// If the lookup went by destination, the 700 bytes sent to far6 would land on host and make
	// its total 1200.
	nd(far6, host); // an entry for the destination itself must not be used

	tx6(host6, 500);               // on-link: the destination is the next hop
	tx6(far6, &router6, 700);      // behind a LAN router: its gateway is
	EXPECT_EQ(find(host)->rx_bytes, 500u);
	EXPECT_EQ(find(router)->rx_bytes, 700u);
	EXPECT_EQ(find(host)->last_rx_jiffies, 1000u);
	EXPECT_EQ(log(), std::vector<std::string>{});
}

// Every packet here has a neighbour entry that could tempt a wrong lookup: the group has one on
// br-lan, and host6 has one on eth0. The unchanged lookup count shows that the packets are turned
// away before the table is asked, so they are not misses either.
TEST_F(Ipv6, MulticastNoRouteAndOtherDevicesAreNoOnesDownload)
{
	rx6({});
	const hosted::In6 group = hosted::ipv6("ff02::1");
	nd(group, host);
	nd(host6, host, "eth0");
	unsigned lookups = hosted::neigh_lookups();
	tx6(group, &group, 300);
	// The next hop is unicast here, so it must be the destination that marks the packet as
	// multicast.
	tx6(hosted::ipv6("ff05::fb"), &host6, 300);
	tx6(host6, nullptr, 300);
	tx6(host6, &host6, 300, "eth0");
	EXPECT_EQ(find(host)->rx_bytes, 0u);
	EXPECT_EQ(hosted::neigh_lookups(), lookups);
	EXPECT_EQ(arp_miss(), 0u);
}

TEST_F(Ipv6, AMissingNeighbourIsCountedAsAMissAndLoggedWithinTheLimiter)
{
	rx6({});
	log();
	// The log prints both addresses, since the one that is missing is the next hop. Groups are
	// written out without the :: shortening.
	tx6(far6, &router6, 300);
	EXPECT_EQ(arp_miss(), 1u);
	EXPECT_EQ(log(), (std::vector<std::string>{
				 "nd not find ...",
				 "ip6.dest:2001:db8:ffff:0:0:0:0:9, nexthop:fe80:0:0:0:0:0:0:1"}));
	// All twenty count, 1 + 20 = 21, but the limiter has only eight messages left. Each miss
	// prints two lines, which makes the 16 lines expected below; the other twelve misses are
	// silent.
	for (int i = 0; i < 20; i++)
		tx6(host6, 100);
	EXPECT_EQ(arp_miss(), 21u);
	// The burst of ten took the learning line and the first miss's.
	EXPECT_EQ(log().size(), 2u * 8) << "the rest of the burst of ten";
	EXPECT_EQ(find(host)->rx_bytes, 0u);
	nd(host6, host);
	tx6(host6, 100);
	EXPECT_EQ(find(host)->rx_bytes, 100u);
}

// A send from process context reads the entry's address with software
// interrupts off, as the IPv4 egress does (the hosted kernel checks).
TEST_F(Ipv6, AProcessSendReadsTheEntryUnderItsRules)
{
	rx6({});
	nd(host6, host);
	sk_buff skb = hosted::make_packet6(dev("br-lan"), 90, gw6, host6);
	hosted::transmit6(skb, &host6, dev("br-lan"), hosted::Context::process);
	EXPECT_EQ(find(host)->rx_bytes, 90u);
}

// Kernels before 4.0 set the protocol field of a packet the gateway itself
// sends only after POST_ROUTING; the header's version decides.
TEST_F(Ipv6, EgressGoesByTheHeadersVersionNotTheProtocolField)
{
	rx6({});
	nd(host6, host);
	sk_buff skb = hosted::make_packet6(dev("br-lan"), 90, gw6, host6);
	skb.protocol = 0;
	hosted::transmit6(skb, &host6, dev("br-lan"), hosted::Context::process);
	EXPECT_EQ(find(host)->rx_bytes, 90u);
	// The same buffer goes out again, now claiming version 4. Had it been counted, the total would
	// be 180.
	skb.network[0] = 0x45;
	hosted::transmit6(skb, &host6, dev("br-lan"), hosted::Context::process);
	EXPECT_EQ(find(host)->rx_bytes, 90u) << "no IPv6 header";
}

// An entry that exists but has no address yet is not a miss: the lookup succeeded, and there is
// just no MAC to charge the bytes to.
TEST_F(Ipv6, AnEntryWithoutAnAddressYetCountsNothing)
{
	rx6({});
	hosted::neigh_set6(host6, {}, hosted::device("br-lan"));
	tx6(host6, 100);
	EXPECT_EQ(find(host)->rx_bytes, 0u);
	EXPECT_EQ(arp_miss(), 0u);
}

} // namespace
} // namespace qvtest
