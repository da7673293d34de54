// The hosted kernel's networking reports the module's misuse of it and
// keeps the ordering the hooks rely on.
#include "accounting_test.h"

namespace qvtest {
namespace {

// TearDown fails a test that leaves a fault behind, so a test that provokes one on purpose must
// collect it with expect_one_fault(). The reset at both ends keeps hooks, devices and entries from
// reaching the next test.
class HostedNet : public ::testing::Test {
protected:
	void SetUp() override { hosted::reset(); }
	void TearDown() override
	{
		EXPECT_EQ(hosted::faults(), std::vector<std::string>{});
		hosted::reset();
	}

	void expect_one_fault(const char *part)
	{
		// Taking the faults also empties the list, which lets one test provoke several in turn and
		// keeps TearDown's check meaningful.
		auto f = hosted::take_faults();
		ASSERT_EQ(f.size(), 1u);
		EXPECT_NE(f[0].find(part), std::string::npos) << f[0];
	}

	// Static because hooks are plain function pointers and carry no state of their own. It
	// outlives a test, so it is cleared before each run that is checked.
	static inline std::vector<int> order;
	template <int N>
	static unsigned mark(unsigned, sk_buff *, const net_device *, const net_device *,
			     int (*)(sk_buff *))
	{
		// Each N gives a separate function, so the recorded numbers tell which hooks ran and in
		// what order.
		order.push_back(N);
		return NF_ACCEPT;
	}
	// Fields not named here stay zero. Hooks are registered by the address of this structure, so
	// the caller's copy has to stay in place until it is unregistered.
	static nf_hook_ops ops(nf_hookfn *fn, int priority, unsigned hooknum = NF_INET_PRE_ROUTING)
	{
		nf_hook_ops o{};
		o.hook = fn;
		o.pf = NFPROTO_IPV4;
		o.hooknum = hooknum;
		o.priority = priority;
		return o;
	}
	static void run_pre()
	{
		// There is no packet and no device, so only hooks that leave their arguments alone may be
		// registered for this run.
		hosted::run_hooks(NFPROTO_IPV4, NF_INET_PRE_ROUTING, nullptr, nullptr, nullptr);
	}
};

TEST_F(HostedNet, HooksRunInAscendingPriorityEqualOnesInRegistrationOrder)
{
	// INT_MIN and INT_MAX catch an order worked out by subtracting priorities, which would
	// overflow. Hook 6 sits on another hook point and must not show up in the run.
	nf_hook_ops h[] = {ops(mark<1>, 5),       ops(mark<2>, -3),
			   ops(mark<3>, 5),       ops(mark<4>, INT_MAX),
			   ops(mark<5>, INT_MIN), ops(mark<6>, 0, NF_INET_POST_ROUTING)};
	for (auto &o : h)
		ASSERT_EQ(kernel::nf_register_hook(&o), 0);
	order.clear();
	run_pre();
	// Priorities INT_MIN, -3, 5, 5, INT_MAX: hooks 1 and 3 tie at 5 and keep the order they were
	// registered in.
	EXPECT_EQ(order, (std::vector<int>{5, 2, 1, 3, 4}));

	kernel::nf_unregister_hook(&h[0]);
	order.clear();
	run_pre();
	EXPECT_EQ(order, (std::vector<int>{5, 2, 3, 4}));
	for (size_t i = 1; i < 6; i++)
		kernel::nf_unregister_hook(&h[i]);
	EXPECT_TRUE(hosted::hook_chain(NFPROTO_IPV4, NF_INET_PRE_ROUTING).empty());
}

// Unregistering a hook from inside a call of it would wait for ever; a hook
// unregistered during a run is not called after that.
TEST_F(HostedNet, UnregisteringDuringARun)
{
	// Static so that the lambda below can name them without a capture; only a lambda without
	// captures converts to a hook function pointer.
	static nf_hook_ops self, victim;
	self = ops(
		[](unsigned, sk_buff *, const net_device *, const net_device *,
		   int (*)(sk_buff *)) -> unsigned {
			// The victim has priority 1 and would run next, right after this hook at 0. Removing
			// it now must take it out of the run already under way.
			kernel::nf_unregister_hook(&victim);
			kernel::nf_unregister_hook(&self);
			return NF_ACCEPT;
		},
		0);
	victim = ops(mark<9>, 1);
	kernel::nf_register_hook(&self);
	kernel::nf_register_hook(&victim);
	order.clear();
	run_pre();
	expect_one_fault("in progress");
	// Empty because the victim, the only hook that records anything, was never called.
	EXPECT_EQ(order, std::vector<int>{});
	EXPECT_FALSE(hosted::hook_registered(&victim));
}

TEST_F(HostedNet, RegisteringTwiceOrUnregisteringAStrangerIsAFault)
{
	nf_hook_ops o = ops(mark<1>, 0);
	kernel::nf_unregister_hook(&o);
	expect_one_fault("not registered");
	ASSERT_EQ(kernel::nf_register_hook(&o), 0);
	// The refused second registration must not disturb the first: the next unregistration succeeds
	// quietly, and only the one after it is a fault.
	EXPECT_NE(kernel::nf_register_hook(&o), 0);
	expect_one_fault("already registered");
	kernel::nf_unregister_hook(&o);
	kernel::nf_unregister_hook(&o);
	expect_one_fault("not registered");
}

// Registering and unregistering take a mutex in Linux and so may sleep, which is forbidden in a
// softirq.
TEST_F(HostedNet, RegistrationBelongsToProcessContext)
{
	nf_hook_ops o = ops(mark<1>, 0);
	hosted::raise_softirq([&] { kernel::nf_register_hook(&o); });
	expect_one_fault("may sleep");
	hosted::raise_softirq([&] { kernel::nf_unregister_hook(&o); });
	expect_one_fault("may sleep");
}

TEST_F(HostedNet, AnInjectedRegistrationFailureRegistersNothing)
{
	nf_hook_ops a = ops(mark<1>, 0), b = ops(mark<2>, 0);
	// The second registration from here on fails, once: the first goes through, and the retry of
	// the refused hook succeeds.
	hosted::fail_registration(2, -EINVAL);
	EXPECT_EQ(kernel::nf_register_hook(&a), 0);
	EXPECT_EQ(kernel::nf_register_hook(&b), -EINVAL);
	EXPECT_FALSE(hosted::hook_registered(&b));
	EXPECT_EQ(kernel::nf_register_hook(&b), 0);
	kernel::nf_unregister_hook(&a);
	kernel::nf_unregister_hook(&b);
}

TEST_F(HostedNet, AHookThatCallsItsContinuationIsAFault)
{
	// A hook gives a verdict and leaves the continuation to its caller. The result is multiplied
	// by zero so that the verdict is still an accept and the call itself is the only thing wrong.
	nf_hook_ops o = ops(
		[](unsigned, sk_buff *skb, const net_device *, const net_device *,
		   int (*okfn)(sk_buff *)) -> unsigned { return okfn(skb) * 0 + NF_ACCEPT; },
		0);
	kernel::nf_register_hook(&o);
	run_pre();
	expect_one_fault("continuation");
	kernel::nf_unregister_hook(&o);
}

TEST_F(HostedNet, ReferencesAreCountedAndALeakIsReportedWhenTheHooksAreOver)
{
	net_device *br = hosted::device("br-lan");
	const u32 ip = hosted::ipv4(10, 0, 0, 1);
	hosted::neigh_set(ip, {1, 2, 3, 4, 5, 6}, br);
	// The lookup key is the address as bytes in network order, while neigh_set() takes it as a
	// number; both name 10.0.0.1.
	u8 key[4] = {10, 0, 0, 1};
	u8 other[4] = {10, 0, 0, 2};

	EXPECT_EQ(kernel::neigh_lookup(&arp_tbl, other, br), nullptr); // creates nothing
	// The device is part of the key: the same address on eth0 is a different entry.
	EXPECT_EQ(kernel::neigh_lookup(&arp_tbl, key, hosted::device("eth0")), nullptr);
	EXPECT_EQ(hosted::neigh_entries(), 1u);
	neighbour *n = kernel::neigh_lookup(&arp_tbl, key, br);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(hosted::neigh_refs(), 1u);
	kernel::local_bh_disable();
	EXPECT_EQ(kernel::neigh_ha(n)[5], 6);
	kernel::local_bh_enable();
	kernel::neigh_release(n);
	EXPECT_EQ(hosted::neigh_refs(), 0u);
	// One release too many while the entry is still in the table is reported as "no reference".
	// After a removal the same mistake reads "destroyed", as a later test shows.
	kernel::neigh_release(n);
	expect_one_fault("no reference");

	// A hook that keeps its reference.
	static neighbour *kept;
	// Static, like the pointer above it, because the hook lambda cannot capture.
	static net_device *dev;
	dev = br;
	nf_hook_ops o = ops(
		[](unsigned, sk_buff *, const net_device *, const net_device *,
		   int (*)(sk_buff *)) -> unsigned {
			u8 k[4] = {10, 0, 0, 1};
			kept = kernel::neigh_lookup(&arp_tbl, k, dev);
			return NF_ACCEPT;
		},
		0);
	kernel::nf_register_hook(&o);
	// The leak is only noticed once the softirq is over, since until then the hook may still give
	// the reference back.
	hosted::raise_softirq(run_pre);
	expect_one_fault("a neighbour reference never released");
	kernel::neigh_release(kept);
	kernel::nf_unregister_hook(&o);
}

// The module reads the address inline and copies it with memcpy, which is
// where the hosted kernel checks the read.
TEST_F(HostedNet, AnAddressIsReadOnlyUnderAReferenceWithSoftirqsOff)
{
	net_device *br = hosted::device("br-lan");
	hosted::neigh_set(hosted::ipv4(10, 0, 0, 1), {1, 2, 3, 4, 5, 6}, br);
	u8 key[4] = {10, 0, 0, 1};
	u8 copy[ETH_ALEN];
	neighbour *n = kernel::neigh_lookup(&arp_tbl, key, br);
	// The reference is held but softirqs are on, so the address could change halfway through the
	// copy. Both conditions are needed, and this breaks just one.
	kernel::memcpy(copy, kernel::neigh_ha(n), ETH_ALEN);
	expect_one_fault("software interrupts enabled");
	kernel::local_bh_disable();
	// A read that starts inside the address is recognised as well. It takes bytes 3, 4, 5, 6 of
	// the entry, so the copy begins with 3.
	kernel::memcpy(copy, kernel::neigh_ha(n) + 2, 4);
	kernel::local_bh_enable();
	EXPECT_EQ(copy[0], 3);
	kernel::neigh_release(n);
	// A softirq already meets the second condition, so the released reference is the only fault
	// reported.
	hosted::raise_softirq([&] { kernel::memcpy(copy, kernel::neigh_ha(n), ETH_ALEN); });
	expect_one_fault("no reference");
	hosted::raise_softirq([&] { kernel::memcpy(copy, key, 4); }); // not an entry's address
}

// An entry given no address bytes at all holds none, as one made from an
// all-zero address does; replacing an entry keeps one entry.
TEST_F(HostedNet, AnEntryGivenNoAddressHoldsZeros)
{
	net_device *br = hosted::device("br-lan");
	const u32 ip = hosted::ipv4(10, 0, 0, 1);
	hosted::neigh_set(ip, {1, 2, 3, 4, 5, 6}, br);
	hosted::neigh_set(ip, {}, br);
	EXPECT_EQ(hosted::neigh_entries(), 1u);
	u8 key[4] = {10, 0, 0, 1};
	neighbour *n = kernel::neigh_lookup(&arp_tbl, key, br);
	ASSERT_NE(n, nullptr);
	hosted::raise_softirq([&] {
		const u8 *ha = kernel::neigh_ha(n);
		// The whole buffer is compared, not just six bytes, so nothing of the earlier 1 to 6 may
		// remain at any position.
		EXPECT_EQ(std::vector<u8>(ha, ha + MAX_ADDR_LEN), std::vector<u8>(MAX_ADDR_LEN, 0));
		kernel::neigh_release(n);
	});
}

// Removal takes the entry out of the table at once, so lookups miss it, but the holder's pointer
// stays good until its release. That release is what destroys the entry.
TEST_F(HostedNet, ARemovedEntryLivesUntilItsLastReference)
{
	net_device *br = hosted::device("br-lan");
	const u32 ip = hosted::ipv4(10, 0, 0, 1);
	hosted::neigh_set(ip, {1, 2, 3, 4, 5, 6}, br);
	u8 key[4] = {10, 0, 0, 1};
	neighbour *n = kernel::neigh_lookup(&arp_tbl, key, br);
	EXPECT_TRUE(hosted::neigh_remove(ip, br));
	EXPECT_FALSE(hosted::neigh_remove(ip, br));
	EXPECT_EQ(kernel::neigh_lookup(&arp_tbl, key, br), nullptr);
	EXPECT_EQ(hosted::neigh_destroyed(), 0u);
	kernel::neigh_release(n);
	EXPECT_EQ(hosted::neigh_destroyed(), 1u);
	kernel::neigh_release(n);
	expect_one_fault("destroyed");
}

TEST_F(HostedNet, DevicesKeepNameCaseAndAtMostFifteenCharacters)
{
	net_device *lower = hosted::add_device("br-lan");
	net_device *upper = hosted::add_device("BR-LAN", 8);
	ASSERT_NE(lower, nullptr);
	ASSERT_NE(upper, nullptr);
	EXPECT_NE(lower, upper);
	EXPECT_STREQ(kernel::netdev_name(upper), "BR-LAN");
	EXPECT_EQ(kernel::netdev_addr_len(upper), 8);
	EXPECT_EQ(kernel::netdev_addr_len(lower), 6);
	EXPECT_EQ(hosted::add_device("br-lan"), nullptr);
	// Fifteen characters fit, because a Linux interface name has 16 bytes including the
	// terminating zero. The name one letter longer is refused rather than cut.
	EXPECT_NE(hosted::add_device("abcdefghijklmno"), nullptr);
	EXPECT_EQ(hosted::add_device("abcdefghijklmnop"), nullptr);
	EXPECT_EQ(hosted::add_device(""), nullptr);
	EXPECT_EQ(hosted::device("eth0")->addr_len, 6);
}

// The headers are read inline: one that was never set points into a page
// that allows no access, so its first read stops the process, named.
TEST_F(HostedNet, AMacHeaderThatWasNeverSetIsNotToBeRead)
{
	sk_buff skb = hosted::make_packet(hosted::device("br-lan"), 84, ETH_P_IP, 1, 2);
	EXPECT_LT(kernel::skb_link_header_len(&skb), 0);
	// The death check runs in a child process, so the test itself goes on. The volatile read keeps
	// the compiler from dropping an access whose value is unused.
	EXPECT_DEATH((void)*static_cast<const volatile u8 *>(kernel::skb_mac_header(&skb)),
		     "packet header that was never set");
	EXPECT_EQ(kernel::skb_protocol(&skb), cpu_to_be16(ETH_P_IP));
	const u8 *ip = kernel::skb_network_header(&skb);
	// Bytes 12 to 15 of an IPv4 header are the source and 16 to 19 the destination, highest byte
	// first, so addresses 1 and 2 show in bytes 15 and 19.
	EXPECT_EQ(ip[15], 1);
	EXPECT_EQ(ip[19], 2);

	sk_buff none;
	// Reading 19 bytes further on must still land in the forbidden page, since fields are read at
	// an offset from the header.
	EXPECT_DEATH((void)*static_cast<const volatile u8 *>(kernel::skb_network_header(&none) + 19),
		     "packet header that was never set");

	// A copy has storage of its own, with the same headers set.
	const u8 dest[6] = {2, 0, 0, 0, 0, 1}, source[6] = {2, 0, 0, 0, 0, 2};
	hosted::set_mac_header(skb, dest, source);
	sk_buff copy = skb;
	// Changes the last byte of the source address in the original alone. A copy whose header
	// pointers still led into the original would now read 9.
	skb.mac[11] = 9;
	EXPECT_EQ(kernel::skb_mac_header(&copy)[11], 2);
	EXPECT_EQ(kernel::skb_network_header(&copy)[19], 2);
	none = copy;
	// Assigning over a packet without headers has to set both, and the distance between them is
	// the Ethernet header's 14 bytes.
	EXPECT_EQ(kernel::skb_link_header_len(&none), static_cast<int>(ETH_HLEN));
	EXPECT_EQ(kernel::skb_mac_header(&none)[11], 2);
}

} // namespace
} // namespace qvtest
