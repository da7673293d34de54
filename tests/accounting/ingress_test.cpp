// The ingress hook: which frames teach hosts, and what they count.
#include "accounting_test.h"

namespace qvtest {
namespace {

const Mac host = mac_of("00:11:22:33:44:55");

using Ingress = AccountingTest;

// The packet that creates a record is not added to it, so lengths 84, 100 and 1500 come to 1600
// and not 1684.
TEST_F(Ingress, FirstPacketAddsTheHostUncountedThenPacketsAreCounted)
{
	hosted::set_jiffies(100);
	rx(host, 84);
	EXPECT_EQ(log(), std::vector<std::string>{"quorvane_add_entry: adding 00:11:22:33:44:55."});
	quorvane_entry *e = find(host);
	ASSERT_NE(e, nullptr);
	EXPECT_STREQ(e->ifname, "br-lan");
	EXPECT_EQ(e->tx_bytes, 0u);
	EXPECT_EQ(e->rx_bytes, 0u);
	// A new record's stamps start at the tick of the packet that made it, even though its bytes
	// are not counted.
	EXPECT_EQ(e->last_tx_jiffies, 100u);

	hosted::set_jiffies(150);
	rx(host, 100);
	EXPECT_EQ(e->tx_bytes, 100u);
	EXPECT_EQ(e->last_tx_jiffies, 150u);
	// Only the ingress stamp moves.
	EXPECT_EQ(e->prev_tx_jiffies, 100u);
	EXPECT_EQ(e->last_rx_jiffies, 100u);
	EXPECT_EQ(e->rx_bytes, 0u);

	rx(host, 1500);
	EXPECT_EQ(e->tx_bytes, 1600u);
	// Only learning a host logs a line; further packets from it are silent.
	EXPECT_EQ(log(), std::vector<std::string>{});
	EXPECT_EQ(records(), 1u);
}

TEST_F(Ingress, GroupAddressesOnEitherSideTeachAndCountNothing)
{
	// The lowest bit of the first byte marks a group address: 01, 03, 33 and ff have it set, 02
	// and fe do not. The next bit, set in 02, only marks a locally administered address and must
	// not stop a host from being learned.
	const struct {
		const char *src, *dst;
		bool counted;
	} cases[] = {
		{"00:11:22:33:44:55", "ff:ff:ff:ff:ff:ff", false}, // broadcast
		{"00:11:22:33:44:55", "01:00:5e:00:00:fb", false}, // IPv4 multicast
		{"00:11:22:33:44:55", "33:33:00:00:00:01", false}, // IPv6 multicast
		{"03:00:00:00:00:01", "02:00:00:00:00:01", false}, // group source
		{"01:11:22:33:44:55", "02:00:00:00:00:01", false},
		{"00:11:22:33:44:55", "02:00:00:00:00:01", true},  // local bit only: unicast
		{"02:11:22:33:44:55", "fe:00:00:00:00:01", true},
	};
	for (const auto &c : cases) {
		// Several cases share a source address, so each starts from a fresh module with no
		// records.
		hosted::reset();
		load();
		Mac src = mac_of(c.src);
		rx(Rx{.src = src, .dst = mac_of(c.dst)});
		EXPECT_EQ(find(src) != nullptr, c.counted) << c.src << " -> " << c.dst;
	}

	// A known host's group frames move neither counter nor stamp.
	hosted::set_jiffies(10);
	quorvane_entry *e = learn(host);
	ASSERT_NE(e, nullptr);
	// The clock moves on so that a stamp touched by a group frame would read 20 instead of 10.
	hosted::set_jiffies(20);
	rx(Rx{.src = host, .dst = mac_of("ff:ff:ff:ff:ff:ff")});
	rx(Rx{.src = host, .dst = mac_of("01:00:5e:00:00:fb")});
	EXPECT_EQ(e->tx_bytes, 0u);
	EXPECT_EQ(e->last_tx_jiffies, 10u);
}

TEST_F(Ingress, RefusedSourcesAreNeverAddedAndLogNothing)
{
	// Two of these have an even first byte and so pass for unicast by the group bit; they must be
	// refused by a check of their own.
	for (const char *src : {"00:00:00:00:00:00", "00:ff:ff:ff:ff:ff", "ff:00:00:00:00:00"}) {
		rx(mac_of(src));
		rx(mac_of(src));
		EXPECT_EQ(find(mac_of(src)), nullptr) << src;
	}
	EXPECT_EQ(log(), std::vector<std::string>{});
	EXPECT_EQ(hosted::alloc_stats().blocks, 2u); // the chain heads and the index alone
}

TEST_F(Ingress, TheBuffersOwnDeviceNamesTheRecord)
{
	// The frame enters on the bridge, which lets it past the device check, while the buffer
	// belongs to another device. That second device gives the record its name and is_ap, and "lo"
	// there refuses the host. Unlike the bridge match, this one heeds case: "LO" is added.
	const struct {
		const char *skbdev;
		bool added;
		int is_ap;
	} cases[] = {
		{"eth0.5", true, 0}, {"ra0", true, 1}, {"rai0", true, 1},
		{"lo", false, 0},    {"LO", true, 0},
	};
	u8 i = 1;
	for (const auto &c : cases) {
		Mac m = {0x00, 0x11, 0x22, 0x33, 0x55, i++};
		rx(Rx{.src = m, .skbdev = c.skbdev});
		rx(Rx{.src = m, .skbdev = c.skbdev});
		quorvane_entry *e = find(m);
		ASSERT_EQ(e != nullptr, c.added) << c.skbdev;
		if (e) {
			EXPECT_STREQ(e->ifname, c.skbdev);
			EXPECT_EQ(e->is_ap, c.is_ap) << c.skbdev;
			// The second packet alone is counted, at the default length.
			EXPECT_EQ(e->tx_bytes, 84u) << c.skbdev;
		}
	}
}

TEST_F(Ingress, OtherProtocolsChangeNothing)
{
	quorvane_entry *known = learn(host);
	// The host was learned at tick 0, so a stamp moved by one of these frames would read 50.
	hosted::set_jiffies(50);
	const Mac stranger = mac_of("00:aa:bb:cc:dd:ee");
	// 0x0008 is IPv4's EtherType with its bytes swapped.
	for (u16 proto : {ETH_P_ARP, u16{ETH_P_IPV6}, u16{0x0008}, u16{0x8100}, u16{0}}) {
		rx(Rx{.src = host, .proto = proto});
		rx(Rx{.src = stranger, .proto = proto});
		EXPECT_EQ(find(stranger), nullptr) << proto;
	}
	EXPECT_EQ(known->tx_bytes, 0u);
	EXPECT_EQ(known->last_tx_jiffies, 0u);
	EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(Ingress, NoPacketDeviceOrMacHeaderIsAcceptedUntouched)
{
	hosted::receive_nothing();
	rx(Rx{.in = nullptr, .src = host}); // the buffer still belongs to br-lan
	// The hook has to ask whether the MAC header is set before reading it; in the hosted kernel a
	// read of an unset header stops the process.
	rx(Rx{.src = host, .mac = false});
	EXPECT_EQ(find(host), nullptr);
	EXPECT_EQ(log(), std::vector<std::string>{});

	// Straight calls, to see the verdict of each path.
	sk_buff skb = hosted::make_packet(dev("br-lan"), 84, ETH_P_IP, 0, 0);
	unsigned none = 99, no_in = 99, no_mac = 99;
	hosted::raise_softirq([&] {
		none = quorvane_pre_routing(NF_INET_PRE_ROUTING, nullptr, dev("br-lan"), nullptr,
					    nullptr);
		no_in = quorvane_pre_routing(NF_INET_PRE_ROUTING, &skb, nullptr, nullptr, nullptr);
		no_mac = quorvane_pre_routing(NF_INET_PRE_ROUTING, &skb, dev("br-lan"), nullptr,
					      nullptr);
	});
	EXPECT_EQ(none, NF_ACCEPT);
	EXPECT_EQ(no_in, NF_ACCEPT);
	EXPECT_EQ(no_mac, NF_ACCEPT);
}

TEST_F(Ingress, EveryPathAccepts)
{
	// Makes the first case a counted packet; the second takes the path that adds a new host.
	learn(host);
	const Rx cases[] = {
		{.src = host},
		{.src = mac_of("00:00:00:00:00:09")},
		{.src = mac_of("00:00:00:00:00:00")},
		{.src = host, .dst = mac_of("ff:ff:ff:ff:ff:ff")},
		{.in = "eth0", .src = host},
		{.src = host, .proto = ETH_P_ARP},
		{.src = mac_of("00:00:00:00:00:0a"), .skbdev = "lo"},
	};
	for (const auto &c : cases) {
		net_device *owner = dev(c.skbdev ? c.skbdev : c.in);
		sk_buff skb = hosted::make_packet(owner, c.len, c.proto, 0, 0);
		hosted::set_mac_header(skb, c.dst.data(), c.src.data());
		unsigned verdict = 99;
		// Goes through the registered chain instead of calling the hook directly, so the verdict
		// is the one the network stack would get.
		hosted::raise_softirq([&] {
			verdict = hosted::run_hooks(NFPROTO_IPV4, NF_INET_PRE_ROUTING, &skb,
						    dev(c.in), nullptr);
		});
		EXPECT_EQ(verdict, NF_ACCEPT);
	}
}

TEST_F(Ingress, NoMemoryForANewHostCountsNothingAndTheNextPacketRetries)
{
	hosted::fail_next_allocs(1);
	rx(host);
	EXPECT_EQ(find(host), nullptr);
	// The adding line is written before the allocation is tried, so a failure leaves both lines.
	EXPECT_EQ(log(), (std::vector<std::string>{"quorvane_add_entry: adding 00:11:22:33:44:55.",
						   "quorvane_add_entry: failed to alloc memory."}));
	hosted::set_jiffies(7);
	rx(host, 300);
	quorvane_entry *e = find(host);
	ASSERT_NE(e, nullptr);
	// The 300 bytes belong to the packet that creates the record at last, so they are not counted,
	// and the stamp is that packet's tick.
	EXPECT_EQ(e->tx_bytes, 0u);
	EXPECT_EQ(e->last_tx_jiffies, 7u);
}

TEST_F(Ingress, ADeletedHostComesBackFromZero)
{
	learn(host);
	rx(host, 500);
	del(host);
	log();
	rx(host, 200);
	EXPECT_EQ(log(), std::vector<std::string>{"quorvane_add_entry: adding 00:11:22:33:44:55."});
	ASSERT_NE(find(host), nullptr);
	// Neither the 500 bytes from before the deletion nor the 200 of the packet that brought the
	// host back are there. The record is looked up again because the old one is gone.
	EXPECT_EQ(find(host)->tx_bytes, 0u);
}

TEST_F(Ingress, ManyHostsEachGetOneRecord)
{
	// The first round adds the hosts and the next two count 10 bytes each, which makes 20. The
	// fifth byte wraps, as 37*7 = 259 becomes 3, but the addresses stay distinct because i itself
	// is in two other bytes. The log is not checked, since fifty adding lines exceed the limiter's
	// burst.
	for (unsigned round = 0; round < 3; round++)
		for (u8 i = 1; i <= 50; i++)
			rx(Mac{0x00, 0x10, 0x20, i, static_cast<u8>(i * 7), i}, 10);
	EXPECT_EQ(records(), 50u);
	for (u8 i = 1; i <= 50; i++)
		EXPECT_EQ(find(Mac{0x00, 0x10, 0x20, i, static_cast<u8>(i * 7), i})->tx_bytes, 20u);
}

} // namespace
} // namespace qvtest
