// The egress hook: resolving destinations through the ARP table, counting
// for hosts the ingress hook knows, and the unresolved-destination message.
#include "accounting_test.h"

namespace qvtest {
namespace {

const Mac host = mac_of("00:0c:29:12:34:56");
const u32 host_ip = hosted::ipv4(192, 168, 1, 50);

std::vector<std::string> arp_miss(u32 daddr, u32 saddr)
{
	return {"arp not find ...",
		"ip.dest:" + std::to_string(daddr) + ", ip.src:" + std::to_string(saddr)};
}

// The host is learned at tick 10 and the clock then moves to 40, so a stamp written by an egress
// packet differs from one left over from learning. The tests compare log() with exact lists, so
// learning must leave no line pending here.
class Egress : public AccountingTest {
protected:
	quorvane_entry *e = nullptr;
	void SetUp() override
	{
		AccountingTest::SetUp();
		hosted::set_jiffies(10);
		e = learn(host);
		ASSERT_NE(e, nullptr);
		hosted::set_jiffies(40);
	}
};

TEST_F(Egress, AResolvedDestinationWithARecordIsCounted)
{
	neigh(host_ip, host);
	tx(host_ip, 600);
	// The very first egress packet counts in full, because the record already exists. On the
	// ingress side the packet that creates a record is not counted.
	EXPECT_EQ(e->rx_bytes, 600u);
	EXPECT_EQ(e->last_rx_jiffies, 40u);
	hosted::set_jiffies(45);
	tx(host_ip, 40);
	EXPECT_EQ(e->rx_bytes, 640u);
	EXPECT_EQ(e->last_rx_jiffies, 45u);
	// The ingress side is left alone.
	EXPECT_EQ(e->tx_bytes, 0u);
	EXPECT_EQ(e->last_tx_jiffies, 10u);
	EXPECT_EQ(log(), std::vector<std::string>{});
	// One lookup per packet: the hook asks the ARP table again for the second packet instead of
	// remembering the first answer.
	EXPECT_EQ(hosted::neigh_lookups(), 2u);
}

TEST_F(Egress, AMissingEntryIsLoggedEveryTimeInHostOrder)
{
	const struct {
		u32 daddr, saddr;
	} cases[] = {
		{host_ip, hosted::ipv4(192, 168, 1, 1)},
		{host_ip, hosted::ipv4(192, 168, 1, 1)}, // again: no rate limit
		{hosted::ipv4(10, 0, 0, 7), hosted::ipv4(172, 16, 5, 4)},
		{hosted::ipv4(255, 255, 255, 254), hosted::ipv4(128, 0, 0, 1)},
		{hosted::ipv4(0, 0, 0, 1), hosted::ipv4(0, 0, 0, 0)},
	};
	for (const auto &c : cases) {
		tx(Tx{.daddr = c.daddr, .saddr = c.saddr});
		// Each round expects just its own two lines, so log() has to hand over what was written
		// since the last call. The five messages also fit in the limiter's burst of ten calls,
		// which figures_test.cpp pins; a much longer table would have lines held back.
		EXPECT_EQ(log(), arp_miss(c.daddr, c.saddr));
	}
	// Checks the helper itself against figures worked out by hand. Without this, a byte-order
	// mistake made both in the helper and in the hook would go unnoticed.
	EXPECT_EQ(arp_miss(host_ip, hosted::ipv4(192, 168, 1, 1))[1],
		  "ip.dest:3232235826, ip.src:3232235777");
	EXPECT_EQ(e->rx_bytes, 0u);
	EXPECT_EQ(e->last_rx_jiffies, 10u);
}

// Both entries lead to the learned host, so a lookup by the source address, or one that ignored
// the device, would add to its counter instead of logging a miss.
TEST_F(Egress, TheLookupIsByDestinationAndDevice)
{
	const u32 gw = hosted::ipv4(192, 168, 1, 1);
	neigh(gw, host);                  // the source address resolves, not the destination
	neigh(host_ip, host, "br-lan.2"); // the destination, but on another device
	tx(Tx{.daddr = host_ip, .saddr = gw});
	EXPECT_EQ(log(), arp_miss(host_ip, gw));
	EXPECT_EQ(e->rx_bytes, 0u);
}

// An entry is found in each case but no record matches its address. That is not a miss, so the log
// stays empty, and the hook must not create a record either.
TEST_F(Egress, EntriesThatDoNotLeadToARecordCountAndLogNothing)
{
	const struct {
		const char *what;
		Mac ha;
	} cases[] = {
		{"no address yet", Mac{}},
		{"address without a record", mac_of("00:0c:29:aa:bb:cc")},
		{"a group address", mac_of("ff:ff:ff:ff:ff:ff")},
	};
	for (const auto &c : cases) {
		neigh(host_ip, c.ha);
		tx(host_ip, 600);
		EXPECT_EQ(log(), std::vector<std::string>{}) << c.what;
		// The one record is the host learned in SetUp.
		EXPECT_EQ(records(), 1u) << c.what;
	}
	EXPECT_EQ(e->rx_bytes, 0u);
	EXPECT_EQ(e->last_rx_jiffies, 10u);
}

// No ARP entry is set for the destination. On the bridge these packets would each log a miss, so
// the silence shows that the device is checked before the table is asked.
TEST_F(Egress, AnotherOutputDeviceNeitherLooksUpNorLogs)
{
	tx(Tx{.out = "eth0", .daddr = host_ip});
	tx(Tx{.out = "ra0", .daddr = host_ip});
	EXPECT_EQ(log(), std::vector<std::string>{});
	EXPECT_EQ(hosted::neigh_lookups(), 0u);
}

TEST_F(Egress, NoPacketOtherProtocolOrNoOutputDeviceIsAcceptedUntouched)
{
	neigh(host_ip, host);
	hosted::transmit_nothing();
	for (u16 proto : {ETH_P_ARP, u16{ETH_P_IPV6}, u16{0x0008}})
		tx(Tx{.daddr = host_ip, .proto = proto});
	tx(Tx{.out = nullptr, .daddr = host_ip});
	EXPECT_EQ(e->rx_bytes, 0u);
	EXPECT_EQ(log(), std::vector<std::string>{});
	EXPECT_EQ(hosted::neigh_lookups(), 0u);

	sk_buff skb = hosted::make_packet(nullptr, 84, ETH_P_IP, 0, host_ip);
	// 99 is no netfilter verdict, so a call that never ran cannot pass for an accept.
	unsigned none = 99, no_out = 99;
	hosted::raise_softirq([&] {
		none = quorvane_post_routing(NF_INET_POST_ROUTING, nullptr, nullptr, dev("br-lan"),
					     nullptr);
		// The bridge is given as the input device and the output is null. A hook that looked at
		// the wrong one of the two would carry on with this packet.
		no_out = quorvane_post_routing(NF_INET_POST_ROUTING, &skb, dev("br-lan"), nullptr,
					       nullptr);
	});
	EXPECT_EQ(none, NF_ACCEPT);
	EXPECT_EQ(no_out, NF_ACCEPT);
}

TEST_F(Egress, EveryPathAcceptsAndReleasesItsReference)
{
	const Mac stranger = mac_of("00:0c:29:aa:bb:cc");
	const struct {
		const char *what;
		bool entry;
		Mac ha;
	} cases[] = {
		{"counted", true, host},
		{"no record", true, stranger},
		{"no address", true, Mac{}},
		{"no entry", false, Mac{}},
	};
	for (const auto &c : cases) {
		// Clears the entry of the previous case, otherwise the "no entry" case would still find
		// one.
		hosted::neigh_remove(host_ip, dev("br-lan"));
		if (c.entry)
			neigh(host_ip, c.ha);
		// The hook runs in softirq for forwarded packets and in process context for locally sent
		// ones. In the second it starts with softirqs enabled and has to turn them off itself
		// around the address copy, so each path is tried both ways.
		for (auto ctx : {hosted::Context::softirq, hosted::Context::process}) {
			sk_buff skb = hosted::make_packet(dev("br-lan"), 84, ETH_P_IP, 0, host_ip);
			unsigned verdict = 99;
			auto run = [&] {
				verdict = hosted::run_hooks(NFPROTO_IPV4, NF_INET_POST_ROUTING,
							    &skb, nullptr, dev("br-lan"));
			};
			if (ctx == hosted::Context::softirq)
				hosted::raise_softirq(run);
			else
				run();
			EXPECT_EQ(verdict, NF_ACCEPT) << c.what;
			// Checked after each run, so a reference kept on one path is reported with that path's
			// name.
			EXPECT_EQ(hosted::neigh_refs(), 0u) << c.what;
		}
	}
	// Discards the misses logged by the "no entry" case; their text is tested elsewhere.
	log();
}

TEST_F(Egress, AProcessSentPacketCountsLikeAForwardedOne)
{
	neigh(host_ip, host);
	tx(Tx{.daddr = host_ip, .len = 100, .ctx = hosted::Context::process});
	tx(Tx{.daddr = host_ip, .len = 10, .ctx = hosted::Context::softirq});
	// An address with no entry: the miss is logged from process context too and adds nothing,
	// which leaves 100 + 10 = 110.
	tx(Tx{.daddr = hosted::ipv4(192, 168, 1, 99), .ctx = hosted::Context::process});
	EXPECT_EQ(e->rx_bytes, 110u);
	EXPECT_EQ(log(), arp_miss(hosted::ipv4(192, 168, 1, 99), hosted::ipv4(192, 168, 1, 1)));
}

// A forwarded packet to the same host may arrive at any point of a
// process-sent one; both are counted, whatever the point.
TEST_F(Egress, AProcessSentPacketInterruptedAnywhereStillCountsBoth)
{
	neigh(host_ip, host);
	u64 expected = 0;
	unsigned k = 1;
	// Each round interrupts one service call later than the last. Once k is past the final call
	// the interrupt no longer fires, and that round ends the loop. The expected total grows by
	// 1007 per interrupted round and by 1000 in the last one.
	for (;; k++) {
		hosted::interrupt_at(k, [&] { tx(host_ip, 7); });
		tx(Tx{.daddr = host_ip, .len = 1000, .ctx = hosted::Context::process});
		bool fired = hosted::interrupt_fired();
		// An interrupt that did not fire is still armed and has to be withdrawn before anything
		// else runs.
		hosted::clear_interrupt();
		expected += 1000 + (fired ? 7 : 0);
		ASSERT_EQ(e->rx_bytes, expected) << "interrupted at service call " << k;
		if (!fired)
			break;
	}
	// Leaving the loop with k above 5 means at least five rounds were really interrupted. Without
	// this check a hook with no interruptible point would pass at k = 1.
	EXPECT_GT(k, 5u); // the hook was interruptible at several points
}

// The neighbour's address may change in a softirq while a process-sent
// packet holds the entry; the copy sees the old or the new address whole.
TEST_F(Egress, AnAddressChangeDuringAProcessSentPacketIsSeenWhole)
{
	const Mac other = mac_of("00:0c:29:65:43:21");
	quorvane_entry *o = learn(other);
	for (unsigned k = 1;; k++) {
		// Puts the first address back, because the interrupt of the previous round replaced it.
		neigh(host_ip, host);
		hosted::interrupt_at(k, [&] { neigh(host_ip, other); });
		// Either record may rightly get the bytes, so the sum is compared. A torn copy such as
		// 00:0c:29:65:34:56 would match neither record and leave the sum 10 short.
		u64 before = e->rx_bytes + o->rx_bytes;
		tx(Tx{.daddr = host_ip, .len = 10, .ctx = hosted::Context::process});
		bool fired = hosted::interrupt_fired();
		hosted::clear_interrupt();
		ASSERT_EQ(e->rx_bytes + o->rx_bytes, before + 10) << "interrupted at " << k;
		if (!fired)
			break;
	}
}

// An entry removed while the hook holds it lives until the hook lets go.
TEST_F(Egress, AnEntryRemovedWhileHeldIsDestroyedOnRelease)
{
	neigh(host_ip, host);
	for (unsigned k = 1;; k++) {
		// The previous round removed the entry, so it is made anew, and the destroyed count is
		// read only after that.
		neigh(host_ip, host);
		unsigned destroyed = hosted::neigh_destroyed();
		hosted::interrupt_at(k, [&] { hosted::neigh_remove(host_ip, dev("br-lan")); });
		tx(Tx{.daddr = host_ip, .ctx = hosted::Context::process});
		bool fired = hosted::interrupt_fired();
		hosted::clear_interrupt();
		if (!fired)
			break;
		// Exactly one more, wherever the removal fell: at once if nobody held the entry, otherwise
		// at the hook's release. A leaked reference would leave the count unchanged. The last
		// round removes nothing and leaves the loop before this check.
		EXPECT_EQ(hosted::neigh_destroyed(), destroyed + 1) << k;
	}
	// A removal that comes before the lookup turns the packet into a logged miss; those lines are
	// discarded.
	log();
}

TEST_F(Egress, DevicesWithLongerOrShorterAddressesCopyAtMostSixBytes)
{
	// Eight-byte addresses: the first six name the host.
	hosted::add_device("br-lan.8", 8);
	hosted::neigh_set(host_ip, {0x00, 0x0c, 0x29, 0x12, 0x34, 0x56, 0xee, 0xee},
			  dev("br-lan.8"));
	tx(Tx{.out = "br-lan.8", .daddr = host_ip, .len = 80});
	EXPECT_EQ(e->rx_bytes, 80u);

	// Four-byte addresses: the rest of the buffer stays zero.
	const Mac short_host = mac_of("00:0c:29:12:00:00");
	// The first four bytes of the usual host followed by two zeros, which is what a four-byte copy
	// into a zeroed buffer gives.
	quorvane_entry *s = learn(short_host);
	hosted::add_device("br-lan.4", 4);
	// The entry is given six bytes on a four-byte device. A copy that ignored the device's length
	// would find the usual host and raise its counter to 120.
	neigh(host_ip, host, "br-lan.4");
	tx(Tx{.out = "br-lan.4", .daddr = host_ip, .len = 40});
	EXPECT_EQ(s->rx_bytes, 40u);
	EXPECT_EQ(e->rx_bytes, 80u);

	// No address bytes at all: nothing to find.
	hosted::add_device("br-lan.0", 0);
	neigh(host_ip, host, "br-lan.0");
	tx(Tx{.out = "br-lan.0", .daddr = host_ip});
	// Unchanged from before: 80 + 40 = 120.
	EXPECT_EQ(e->rx_bytes + s->rx_bytes, 120u);
	EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(Egress, AHostNeverLearnedIsNeverCountedAndNoRecordIsMade)
{
	const Mac quiet = mac_of("00:0c:29:00:00:01");
	neigh(hosted::ipv4(192, 168, 1, 60), quiet);
	for (int i = 0; i < 5; i++)
		tx(hosted::ipv4(192, 168, 1, 60), 1000);
	EXPECT_EQ(find(quiet), nullptr);
	EXPECT_EQ(records(), 1u);
	// Once it speaks it is learned, and counted from then on.
	learn(quiet);
	tx(hosted::ipv4(192, 168, 1, 60), 1000);
	// 1000 and not 6000: the five packets sent before the host was learned are not made up for.
	EXPECT_EQ(find(quiet)->rx_bytes, 1000u);
}

} // namespace
} // namespace qvtest
