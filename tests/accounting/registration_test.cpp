// Where the hooks sit: their registration records, the order of
// registration at load and unload, and a load whose registration fails.
#include "accounting_test.h"

namespace qvtest {
namespace {

using Registration = KernelTest;

// Hooks run in ascending priority, so INT_MAX puts the module behind every hook with a lower
// value.
TEST_F(Registration, RecordsHoldTheHookPointsAtTheHighestPriority)
{
	const struct {
		const nf_hook_ops *ops;
		nf_hookfn *hook;
		unsigned hooknum;
	} cases[] = {
		{&quorvane_pre_ops, quorvane_pre_routing, NF_INET_PRE_ROUTING},
		{&quorvane_post_ops, quorvane_post_routing, NF_INET_POST_ROUTING},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.ops->hook, c.hook);
		EXPECT_EQ(c.ops->owner, nullptr);
		EXPECT_EQ(c.ops->pf, NFPROTO_IPV4);
		EXPECT_EQ(c.ops->hooknum, c.hooknum);
		EXPECT_EQ(c.ops->priority, INT_MAX);
	}
}

TEST_F(Registration, EgressThenIngressAfterSetUpAndTheSameOrderBeforeCleanUp)
{
	std::vector<bool> table_present;
	// Runs at each registration and removal, and notes whether the table exists at that moment.
	// Four times true means the table is made before the first hook can run and freed only after
	// the last one is gone.
	hosted::set_nf_observer([&](const hosted::NfEvent &) {
		table_present.push_back(quorvane_table != nullptr);
	});
	load();
	EXPECT_EQ(hosted::hook_chain(NFPROTO_IPV4, NF_INET_PRE_ROUTING),
		  std::vector<const nf_hook_ops *>{&quorvane_pre_ops});
	EXPECT_EQ(hosted::hook_chain(NFPROTO_IPV4, NF_INET_POST_ROUTING),
		  std::vector<const nf_hook_ops *>{&quorvane_post_ops});
	unload();
	EXPECT_FALSE(hosted::hook_registered(&quorvane_pre_ops));
	EXPECT_FALSE(hosted::hook_registered(&quorvane_post_ops));

	const auto &ev = hosted::nf_events();
	ASSERT_EQ(ev.size(), 4u);
	const struct {
		bool registered;
		const nf_hook_ops *ops;
	} want[] = {{true, &quorvane_post_ops},
		    {true, &quorvane_pre_ops},
		    {false, &quorvane_post_ops},
		    {false, &quorvane_pre_ops}};
	for (size_t i = 0; i < 4; i++) {
		EXPECT_EQ(ev[i].registered, want[i].registered) << i;
		EXPECT_EQ(ev[i].ops, want[i].ops) << i;
	}
	EXPECT_EQ(table_present, std::vector<bool>(4, true));
	// The load line comes after both registrations, the unload line after cleanup.
	EXPECT_EQ(hosted::log_lines(),
		  (std::vector<std::string>{"quorvane.ko installed ", "quorvane.ko uninstalled"}));
}

TEST_F(Registration, NoPacketReachesTheTableAfterUnload)
{
	load();
	unload();
	// With this entry in place, an egress hook left behind would look the address up and show in
	// neigh_lookups. One left at ingress would log a new host, and the log would have more than
	// its load and unload lines.
	hosted::neigh_set(hosted::ipv4(192, 168, 1, 50), {0, 0x0c, 0x29, 1, 2, 3},
			  hosted::device("br-lan"));
	sk_buff in = hosted::make_packet(hosted::device("br-lan"), 84, ETH_P_IP, 0, 0);
	hosted::set_mac_header(in, gateway.data(), Mac{0, 0x0c, 0x29, 1, 2, 3}.data());
	hosted::receive(in, hosted::device("br-lan"));
	hosted::transmit(hosted::make_packet(hosted::device("br-lan"), 84, ETH_P_IP, 0,
					     hosted::ipv4(192, 168, 1, 50)),
			 hosted::device("br-lan"), hosted::Context::softirq);
	EXPECT_EQ(hosted::neigh_lookups(), 0u);
	EXPECT_EQ(hosted::log_lines().size(), 2u);
}

TEST_F(Registration, AFailedRegistrationUndoesTheLoad)
{
	const struct {
		unsigned failing; // which registration fails
		int err;
		// A failed attempt is an event too. If the first registration fails, that is the only
		// event; if the second fails, there are three: egress registered, ingress refused, egress
		// removed.
		size_t events;    // registrations and unregistrations made
	} cases[] = {{1, -ENOMEM, 1}, {2, -ENOMEM, 3}, {2, -EINVAL, 3}};
	for (const auto &c : cases) {
		// Each case needs the event list and the log to start empty, as both are compared in full.
		hosted::reset();
		hosted::fail_registration(c.failing, c.err);
		EXPECT_EQ(hosted::load_module(quorvane_module), c.err) << c.failing;
		EXPECT_FALSE(hosted::module_loaded());
		EXPECT_FALSE(hosted::hook_registered(&quorvane_post_ops));
		EXPECT_FALSE(hosted::hook_registered(&quorvane_pre_ops));
		EXPECT_EQ(hosted::nf_events().size(), c.events) << c.failing;
		EXPECT_EQ(quorvane_table, nullptr);
		EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
		EXPECT_EQ(hosted::log_lines(), std::vector<std::string>{});
		// The failed hook is never unregistered; the egress hook, when it was
		// registered, is unregistered once.
		const auto &ev = hosted::nf_events();
		if (c.failing == 2) {
			EXPECT_FALSE(ev[2].registered);
			EXPECT_EQ(ev[2].ops, &quorvane_post_ops);
		}
		// Shows that the undo left nothing that blocks a new load, such as a hook still
		// registered.
		load(); // a later load works
		unload();
	}
}

// The kernel runs a hook point's hooks in ascending priority: the module's
// hooks come last and see only what the others let through, as they left it.
class BeforeTheModule : public AccountingTest {
protected:
	// Static because a hook is a plain function and gets no pointer to the fixture. Set it before
	// a packet is sent through rewrite_daddr.
	static inline u32 rewrite_to;
	static unsigned drop_all(unsigned, sk_buff *, const net_device *, const net_device *,
				 int (*)(sk_buff *))
	{
		return NF_DROP;
	}
	static unsigned rewrite_daddr(unsigned, sk_buff *skb, const net_device *,
				      const net_device *, int (*)(sk_buff *))
	{
		for (int i = 0; i < 4; i++)
			skb->network[16 + i] = static_cast<u8>(rewrite_to >> (24 - 8 * i));
		return NF_ACCEPT;
	}
	// The chain keeps a pointer to this record, as hook_chain shows, so it has to live as long as
	// the hook is registered. There is one record, so a test can add one hook only; add_hook
	// clears it first.
	nf_hook_ops other{};
	void add_hook(nf_hookfn *fn, unsigned hooknum)
	{
		other = {};
		other.hook = fn;
		other.pf = NFPROTO_IPV4;
		other.hooknum = hooknum;
		// One below the module's INT_MAX, so this hook runs first although it is registered later.
		other.priority = INT_MAX - 1;
		ASSERT_EQ(kernel::nf_register_hook(&other), 0);
	}
	void TearDown() override
	{
		// The record is a member of the fixture and must leave the chain before the fixture goes.
		// A test that never called add_hook has nothing to remove.
		if (hosted::hook_registered(&other))
			kernel::nf_unregister_hook(&other);
		AccountingTest::TearDown();
	}
};

TEST_F(BeforeTheModule, ADroppedPacketNeverReachesTheIngressHook)
{
	add_hook(drop_all, NF_INET_PRE_ROUTING);
	EXPECT_EQ(hosted::hook_chain(NFPROTO_IPV4, NF_INET_PRE_ROUTING),
		  (std::vector<const nf_hook_ops *>{&other, &quorvane_pre_ops}));
	// A new address from the LAN would normally add a record, so an empty table means the ingress
	// hook did not see the frame.
	rx(mac_of("00:11:22:33:44:55"));
	EXPECT_EQ(records(), 0u);
}

TEST_F(BeforeTheModule, TheEgressHookSeesTheDestinationAsEarlierHooksLeftIt)
{
	const Mac a = mac_of("00:0c:29:00:00:0a"), b = mac_of("00:0c:29:00:00:0b");
	learn(a);
	learn(b);
	neigh(hosted::ipv4(192, 168, 1, 10), a);
	neigh(hosted::ipv4(192, 168, 1, 11), b);
	rewrite_to = hosted::ipv4(192, 168, 1, 11);
	add_hook(rewrite_daddr, NF_INET_POST_ROUTING);
	// Sent to .10, which belongs to a, and rewritten to .11, which belongs to b. Both are known
	// and both resolve, so a hook that saw the old address would charge the 500 bytes to a.
	tx(hosted::ipv4(192, 168, 1, 10), 500);
	EXPECT_EQ(find(a)->rx_bytes, 0u);
	EXPECT_EQ(find(b)->rx_bytes, 500u);
}

} // namespace
} // namespace qvtest
