// A loaded module on a gateway with a bridge "br-lan", and packets sent
// through the hook points the way the kernel delivers them.
#pragma once

#include "accounting/accounting.h"
#include "hosted/net.h"
#include "support/kernel_test.h"

namespace qvtest {

inline Mac mac_of(const char *text)
{
	Mac m{};
	unsigned v[6];
	EXPECT_EQ(std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4],
			      &v[5]),
		  6);
	for (int i = 0; i < 6; i++)
		m[i] = static_cast<u8>(v[i]);
	return m;
}

inline const Mac gateway = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// What a received frame looks like; the defaults are a unicast IPv4 frame
// to the gateway through the bridge.
struct Rx {
	const char *in = "br-lan"; // nullptr: no input device
	Mac src{};
	Mac dst = gateway;
	u32 len = 84;
	u16 proto = ETH_P_IP;
	const char *skbdev = nullptr; // default: the input device
	bool mac = true;
};

struct Tx {
	const char *out = "br-lan"; // nullptr: no output device
	u32 daddr = 0;
	u32 saddr = hosted::ipv4(192, 168, 1, 1);
	u32 len = 84;
	u16 proto = ETH_P_IP;
	hosted::Context ctx = hosted::Context::softirq;
};

class AccountingTest : public KernelTest {
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		load();
		log();
	}
	void TearDown() override
	{
		EXPECT_EQ(hosted::neigh_refs(), 0u) << "neighbour references left";
		KernelTest::TearDown();
	}

	static net_device *dev(const char *name) { return name ? hosted::device(name) : nullptr; }

	void rx(const Rx &r)
	{
		net_device *in = dev(r.in);
		sk_buff skb = hosted::make_packet(dev(r.skbdev ? r.skbdev : r.in ? r.in : "br-lan"),
						  r.len, r.proto, 0, 0);
		if (r.mac)
			hosted::set_mac_header(skb, r.dst.data(), r.src.data());
		hosted::receive(skb, in);
	}
	void rx(const Mac &src, u32 len = 84) { rx(Rx{.src = src, .len = len}); }

	void tx(const Tx &t)
	{
		net_device *out = dev(t.out);
		sk_buff skb = hosted::make_packet(out, t.len, t.proto, t.saddr, t.daddr);
		hosted::transmit(skb, out, t.ctx);
	}
	void tx(u32 daddr, u32 len = 84) { tx(Tx{.daddr = daddr, .len = len}); }

	void neigh(u32 ip, const Mac &ha, const char *on = "br-lan")
	{
		hosted::neigh_set(ip, std::vector<u8>(ha.begin(), ha.end()), hosted::device(on));
	}

	// A host the ingress hook has learned at the current tick, log taken.
	quorvane_entry *learn(const Mac &m)
	{
		rx(m);
		log();
		return find(m);
	}

	// Sets a counter of a record as the module itself would touch it.
	void set_bytes(const Mac &m, u64 quorvane_entry::*field, u64 value)
	{
		kernel::spin_lock_bh(&quorvane_lock);
		quorvane_find_entry(m.data())->*field = value;
		kernel::spin_unlock_bh(&quorvane_lock);
	}

	size_t records()
	{
		size_t n = 0;
		for (u32 b = 0; b < QUORVANE_HASH_SIZE; b++)
			n += chain(b).size();
		return n;
	}
};

} // namespace qvtest
