// What the four counting hooks share, as one table over them: which
// devices count (the name test itself is bridge_test's), and how a counter
// carries across 32 bits and wraps at 64.
#include "accounting_test.h"

namespace qvtest {
namespace {

enum Family { v4, v6 };
enum Side { ingress, egress };

struct Hook {
	const char *name;
	Family family;
	Side side;
};
void PrintTo(const Hook &h, std::ostream *os) { *os << h.name; }

const hosted::In6 gw6 = hosted::ipv6("fd00::1");

class Hooks : public AccountingTest, public ::testing::WithParamInterface<Hook> {
protected:
	void SetUp() override
	{
		AccountingTest::SetUp();
		if (GetParam().family == v6) {
			unload();
			ASSERT_EQ(hosted::load_module(quorvane_module, "ipv6=1"), 0);
			log();
		}
	}

	// The counter the hook adds to.
	u64 quorvane_entry::*counter() const
	{
		return GetParam().side == ingress ? &quorvane_entry::tx_bytes : &quorvane_entry::rx_bytes;
	}

	// Host i's addresses.
	static u32 ip_of(u8 i) { return hosted::ipv4(192, 168, 1, i); }
	static hosted::In6 ip6_of(u8 i)
	{
		hosted::In6 a = hosted::ipv6("fd00::");
		a[15] = i;
		return a;
	}

	// One packet of len bytes that the hook sees on device `on`: from host i
	// at the ingress, to it at the egress (its neighbour entry on that
	// device).
	void packet(const Mac &m, u8 i, const char *on, u32 len)
	{
		const Hook &h = GetParam();
		if (h.family == v4 && h.side == ingress) {
			rx(Rx{.in = on, .src = m, .len = len});
		} else if (h.family == v4) {
			neigh(ip_of(i), m, on);
			tx(Tx{.out = on, .daddr = ip_of(i), .len = len});
		} else if (h.side == ingress) {
			sk_buff skb = hosted::make_packet6(dev(on), len, ip6_of(i), gw6);
			hosted::set_mac_header(skb, gateway.data(), m.data());
			hosted::receive6(skb, dev(on));
		} else {
			hosted::In6 to = ip6_of(i);
			hosted::neigh_set6(to, std::vector<u8>(m.begin(), m.end()), dev(on));
			sk_buff skb = hosted::make_packet6(dev(on), len, gw6, to);
			hosted::transmit6(skb, &to, dev(on), hosted::Context::softirq);
		}
	}
};

TEST_P(Hooks, OnlyDevicesNamedLikeTheBridgeCount)
{
	const struct {
		const char *name;
		bool bridge;
	} cases[] = {
		{"br-lan", true}, {"BR-LAN", true}, {"Br-Lan", true}, {"br-lan2", true},
		{"br-lan.10", true}, {"br-la", false}, {"br_lan", false}, {"br", false},
		{"xbr-lan", false}, {"eth0", false}, {"ra0", false}, {"lo", false},
		{"wan", false},
	};
	u8 i = 1;
	for (const auto &c : cases) {
		Mac m = {0x00, 0x11, 0x22, 0x33, 0x44, i};
		if (GetParam().side == ingress) {
			// The first frame teaches, the second counts.
			packet(m, i, c.name, 84);
			packet(m, i, c.name, 70);
			quorvane_entry *e = find(m);
			EXPECT_EQ(e != nullptr, c.bridge) << c.name;
			if (e) {
				EXPECT_STREQ(e->ifname, c.name);
				EXPECT_EQ(e->*counter(), 70u) << c.name;
			}
		} else {
			quorvane_entry *e = learn(m);
			ASSERT_NE(e, nullptr);
			unsigned lookups = hosted::neigh_lookups();
			packet(m, i, c.name, 100);
			EXPECT_EQ(e->*counter(), c.bridge ? 100u : 0u) << c.name;
			EXPECT_EQ(hosted::neigh_lookups() - lookups, c.bridge ? 1u : 0u) << c.name;
		}
		i++;
	}
	// The ingress: one adding line per bridge host; the egress: no
	// unresolved message for a device it does not look at.
	EXPECT_EQ(log().size(), GetParam().side == ingress ? 5u : 0u);
}

TEST_P(Hooks, CountersCarryAcross32BitsAndWrapAt64)
{
	// Lengths a packet at every hook may have (an IPv6 one holds its
	// 40-byte header), but for the one that fills all 32 bits.
	const struct {
		u64 before;
		u32 len;
		u64 after;
	} cases[] = {
		{(1ull << 32) - 40, 40, 1ull << 32},
		{(1ull << 32) - 6, 1500, (1ull << 32) + 1494},
		{(3ull << 32) - 1, 0xffffffffu, (4ull << 32) - 2},
		{~0ull - 39, 40, 0},
		{~0ull, 41, 40},
	};
	const Mac host = mac_of("00:11:22:33:44:55");
	quorvane_entry *e = learn(host);
	ASSERT_NE(e, nullptr);
	for (const auto &c : cases) {
		// No IPv6 packet that reaches the ingress is 4 GiB long: the
		// kernel cuts it to what its header says.
		if (GetParam().family == v6 && GetParam().side == ingress && c.len > 0xffff)
			continue;
		set_bytes(host, counter(), c.before);
		packet(host, 50, "br-lan", c.len);
		EXPECT_EQ(e->*counter(), c.after) << c.before << " + " << c.len;
	}
}

INSTANTIATE_TEST_SUITE_P(, Hooks,
			 ::testing::Values(Hook{"ingress", v4, ingress}, Hook{"egress", v4, egress},
					   Hook{"ingress6", v6, ingress}, Hook{"egress6", v6, egress}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace qvtest
