// The host table: bucket function, refusals, refresh, chains and deletion.
#include "support/kernel_test.h"

namespace qvtest {
namespace {

Mac mac_of(const char *text)
{
	Mac m{};
	// %x stores a whole unsigned, so the fields are read here first and narrowed to bytes
	// afterwards.
	unsigned v[6];
	EXPECT_EQ(std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6);
	for (int i = 0; i < 6; i++)
		m[i] = static_cast<u8>(v[i]);
	return m;
}

TEST(MacHash, WorkedValues)
{
	// The first and third addresses share bucket 8, which the chain tests below rely on. The pair
	// ending in 10 and 01 shows that 0x10 in the last byte reaches the bucket number while 0x01
	// drops out.
	const struct {
		const char *mac;
		u32 bucket;
	} cases[] = {
		{"00:11:22:33:44:55", 8}, {"d8:50:e6:01:02:03", 15}, {"aa:bb:cc:dd:ee:ff", 8},
		{"12:34:56:78:9a:bc", 13}, {"00:00:00:00:00:10", 1}, {"00:00:00:00:00:01", 0},
		{"fe:ff:ff:ff:ff:ff", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(quorvane_mac_hash(mac_of(c.mac).data()), c.bucket) << c.mac;
}

class TableTest : public KernelTest {
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		load();
		// Drops the "installed" line, so that a test's own call to log() returns just what the
		// test caused.
		log();
	}
};

TEST_F(TableTest, EveryMixOfZeroAndFfIsRefusedSilently)
{
	// Bit i chooses byte i, so 64 values cover every mix: bits = 5 gives ff:00:ff:00:00:00, 0 the
	// all-zero address and 63 the broadcast address.
	for (unsigned bits = 0; bits < 64; bits++) {
		Mac m{};
		for (int i = 0; i < 6; i++)
			m[i] = (bits >> i) & 1 ? 0xff : 0x00;
		EXPECT_EQ(add(m, "br-lan"), nullptr) << bits;
	}
	EXPECT_EQ(log(), std::vector<std::string>{});
	EXPECT_EQ(hosted::alloc_stats().blocks, 2u); // the chain heads and the index only

	// One byte that is neither 00 nor ff is enough to be accepted, wherever it stands. A multicast
	// address such as 01:00:00:00:00:00 passes too.
	for (const char *ok : {"00:00:00:00:00:01", "fe:ff:ff:ff:ff:ff", "01:00:00:00:00:00",
			       "ff:ff:ff:ff:ff:fe", "00:ff:00:ff:00:fe"}) {
		EXPECT_NE(add(mac_of(ok), "br-lan"), nullptr) << ok;
	}
}

TEST_F(TableTest, NameLoIsRefusedOnlyAsTheWholeName)
{
	const struct {
		const char *name;
		bool accepted;
	} cases[] = {{"lo", false}, {"lo0", true}, {"LO", true}, {"l", true}, {"", true}};
	// A separate address for each name makes every accepted case a new record, never a refresh of
	// the one before.
	u8 last = 1;
	for (const auto &c : cases) {
		Mac m = {0x02, 0, 0, 0, 0, last++};
		EXPECT_EQ(add(m, c.name) != nullptr, c.accepted) << c.name;
	}
}

TEST_F(TableTest, LoForAPresentAddressLeavesTheRecordAlone)
{
	Mac m = mac_of("00:11:22:33:44:55");
	quorvane_entry *e = add(m, "ra0");
	ASSERT_NE(e, nullptr);
	log();
	// The name must be refused before the record is touched. A refresh would rename it to lo,
	// clear is_ap and log that the address already exists.
	EXPECT_EQ(add(m, "lo"), nullptr);
	EXPECT_EQ(log(), std::vector<std::string>{});
	EXPECT_STREQ(e->ifname, "ra0");
	EXPECT_EQ(e->is_ap, 1);
}

TEST_F(TableTest, IsApFromTheFirstTwoCharacters)
{
	// Case matters and both characters are needed, but what follows them does not count: rai0
	// gives 1, r and Ra0 give 0.
	const struct {
		const char *name;
		int is_ap;
	} cases[] = {{"ra", 1}, {"ra0", 1}, {"rai0", 1}, {"Ra0", 0}, {"r", 0}, {"rb0", 0},
		     {"br-lan", 0}};
	u8 last = 1;
	for (const auto &c : cases) {
		quorvane_entry *e = add({0x02, 0, 0, 0, 0, last++}, c.name);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->is_ap, c.is_ap) << c.name;
		EXPECT_EQ(e->assoc, 1);
	}
}

TEST_F(TableTest, RefreshRewritesNameFlagsOnly)
{
	Mac old_mac = mac_of("00:11:22:33:44:55");
	Mac new_mac = mac_of("aa:bb:cc:dd:ee:ff");
	// The records are stamped at tick 10 and the refresh runs at 99, so a refresh that stamped
	// again would show in last_tx_jiffies.
	hosted::set_jiffies(10);
	quorvane_entry *older = add(old_mac, "br-lan");
	quorvane_entry *newer = add(new_mac, "br-lan");
	older->tx_bytes = 77;
	older->online_timer = 6;
	older->max_rx_rate = 9;
	log();

	hosted::set_jiffies(99);
	EXPECT_EQ(add(old_mac, "ra1"), older);
	EXPECT_EQ(log(), std::vector<std::string>{"quorvane_add_entry: 00:11:22:33:44:55 already exists."});
	EXPECT_STREQ(older->ifname, "ra1");
	EXPECT_EQ(older->is_ap, 1);
	EXPECT_EQ(older->tx_bytes, 77u);
	EXPECT_EQ(older->online_timer, 6u);
	EXPECT_EQ(older->max_rx_rate, 9u);
	EXPECT_EQ(older->last_tx_jiffies, 10u);
	// New records go in at the head, and a refresh does not move the older one forward.
	EXPECT_EQ(chain(8), (std::vector<quorvane_entry *>{newer, older}));
	// Two blocks from the load and two records: the refresh allocates nothing.
	EXPECT_EQ(hosted::alloc_stats().blocks, 4u);
}

// 00:11:22:33:44:55 and aa:bb:cc:dd:ee:ff share bucket 8.
TEST_F(TableTest, SharedBucketDeletionInEitherOrder)
{
	Mac first = mac_of("00:11:22:33:44:55");
	Mac second = mac_of("aa:bb:cc:dd:ee:ff");
	// The older record is the tail of the chain and the newer one its head, so the two passes
	// cover both ends.
	for (bool delete_older : {true, false}) {
		quorvane_entry *a = add(first, "br-lan");
		quorvane_entry *b = add(second, "br-lan");
		ASSERT_EQ(chain(8), (std::vector<quorvane_entry *>{b, a}));
		EXPECT_EQ(find(first), a);
		EXPECT_EQ(find(second), b);
		log();

		Mac gone = delete_older ? first : second;
		quorvane_entry *kept = delete_older ? b : a;
		EXPECT_EQ(del(gone), 0);
		EXPECT_EQ(log(), std::vector<std::string>{"quorvane_del_entry: deleting " +
							  std::string(delete_older ? "00:11:22:33:44:55" : "aa:bb:cc:dd:ee:ff") + "."});
		EXPECT_EQ(chain(8), std::vector<quorvane_entry *>{kept});
		// The record left is now first, so its back pointer must be the bucket's head itself. When
		// the newer one is deleted, this pointer has to be rewritten from the freed record's next
		// field.
		EXPECT_EQ(kept->node.pprev, &quorvane_table[8]);
		EXPECT_EQ(find(gone), nullptr);
		EXPECT_EQ(find(delete_older ? second : first), kept);
		// Empties the bucket, since the next pass adds both addresses again and expects new
		// records in the order b, a.
		del(delete_older ? second : first);
		ASSERT_EQ(chain(8), std::vector<quorvane_entry *>{});
		log();
	}
}

TEST_F(TableTest, MiddleOfAChainUnlinksCleanly)
{
	// Three records in bucket 0: the last byte only moves the hash's low bits.
	std::vector<quorvane_entry *> added;
	for (u8 last : {1, 2, 3}) {
		Mac m = {0, 0, 0, 0, 0, last};
		ASSERT_EQ(quorvane_mac_hash(m.data()), 0u);
		added.push_back(add(m, "br-lan"));
	}
	del({0, 0, 0, 0, 0, 2});
	EXPECT_EQ(chain(0), (std::vector<quorvane_entry *>{added[2], added[0]}));
	// The chain was 3, 2, 1. With 2 gone, the back pointer of 1 must move to the next field of 3,
	// or a later deletion of 1 would write into freed memory.
	EXPECT_EQ(added[0]->node.pprev, &added[2]->node.next);
}

TEST_F(TableTest, DeletingAnAbsentAddressIsSilent)
{
	// The result is 0 whether or not a record was found, so a caller cannot tell the two apart by
	// it.
	EXPECT_EQ(del(mac_of("12:34:56:78:9a:bc")), 0);
	EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(TableTest, DeletedHostComesBackFresh)
{
	Mac m = mac_of("12:34:56:78:9a:bc");
	quorvane_entry *e = add(m, "br-lan");
	// A mark that must not survive, even if the allocator hands the same block back for the new
	// record.
	e->tx_bytes = 500;
	del(m);
	log();
	e = add(m, "br-lan");
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->tx_bytes, 0u);
	EXPECT_EQ(log(), std::vector<std::string>{"quorvane_add_entry: adding 12:34:56:78:9a:bc."});
}

TEST_F(TableTest, NoMemoryForARecord)
{
	Mac m = mac_of("12:34:56:78:9a:bc");
	hosted::fail_next_allocs(1);
	EXPECT_EQ(add(m, "br-lan"), nullptr);
	// The "adding" line is logged before the allocation is tried, so a failure leaves both lines.
	EXPECT_EQ(log(), (std::vector<std::string>{"quorvane_add_entry: adding 12:34:56:78:9a:bc.",
						   "quorvane_add_entry: failed to alloc memory."}));
	// A record that could not be allocated must not be linked anywhere.
	EXPECT_EQ(find(m), nullptr);
	EXPECT_EQ(hosted::alloc_stats().blocks, 2u);
	EXPECT_NE(add(m, "br-lan"), nullptr); // the next try succeeds
}

TEST_F(TableTest, LongNamesAreCutInsideTheField)
{
	std::string name(200, 'x');
	quorvane_entry *e = add({0x02, 1, 2, 3, 4, 5}, name.c_str());
	ASSERT_NE(e, nullptr);
	// The last byte of the field is kept for the terminating NUL, so one character fewer than its
	// size survives.
	EXPECT_EQ(std::string(e->ifname), std::string(QUORVANE_IFNAME_LEN - 1, 'x'));
	// The record itself is intact after the field.
	EXPECT_EQ(e->prev_rx_jiffies, hosted::get_jiffies());
}

// The index: MACs chosen to share one chain under one key spread out
// under the key the next load draws, and a long chain still finds, counts
// and unlinks each of its records.
class IndexTest : public KernelTest {
protected:
	// Spreads i over the last four bytes, high byte first, so different numbers give different
	// addresses: 7919 is 0x1eef and gives 02:33:00:00:1e:ef. The fixed 02 keeps the table from
	// refusing any of them.
	static Mac candidate(u32 i) { return {0x02, 0x33, u8(i >> 24), u8(i >> 16), u8(i >> 8), u8(i)}; }
	// Tries candidates in order and keeps those that fall in slot 0. Call it after load(), because
	// the slot depends on the key drawn there.
	static std::vector<Mac> aimed_at_one_chain(size_t n)
	{
		std::vector<Mac> out;
		for (u32 i = 0; out.size() < n; i++)
			if (quorvane_index_slot(quorvane_key(candidate(i).data())) == 0)
				out.push_back(candidate(i));
		return out;
	}
	// Follows index_next from each index slot, not the bucket chains that chain() returns.
	size_t longest_chain()
	{
		size_t longest = 0;
		for (u32 s = 0; s < quorvane_index.size; s++) {
			size_t n = 0;
			for (quorvane_entry *e = quorvane_index.slots[s]; e; e = e->index_next)
				n++;
			longest = std::max(longest, n);
		}
		return longest;
	}
};

TEST_F(IndexTest, CollisionsAimedUnderOneKeyMissUnderTheNext)
{
	// A fixed seed makes the load draw the same key on every run.
	hosted::seed_random(1);
	load();
	const std::vector<Mac> aimed = aimed_at_one_chain(48);
	for (const Mac &m : aimed)
		ASSERT_NE(add(m, "br-lan"), nullptr);
	EXPECT_EQ(longest_chain(), aimed.size()) << "with the key known, one chain";

	// a long chain: deleting from its middle, head and tail keeps the rest
	for (size_t i : {size_t(0), size_t(20), size_t(47)})
		del(aimed[i]);
	// Looks up all 48, so a link broken by a deletion shows as a miss among the 45 that should
	// remain.
	for (size_t i = 0; i < aimed.size(); i++)
		EXPECT_EQ(find(aimed[i]) != nullptr, i != 0 && i != 20 && i != 47) << i;
	unload();

	// The list aimed at the old key is used again unchanged; only the key differs.
	hosted::seed_random(2);
	load();
	for (const Mac &m : aimed)
		ASSERT_NE(add(m, "br-lan"), nullptr);
	EXPECT_LE(longest_chain(), 4u) << "a new key spreads them";
	for (const Mac &m : aimed)
		EXPECT_NE(find(m), nullptr);
}

// The listing's chains and order do not depend on the index or its key.
TEST_F(IndexTest, TheListingOrderIsTheSameUnderEveryKey)
{
	std::vector<std::vector<quorvane_entry *>> first;
	std::vector<std::vector<Mac>> orders;
	for (u64 seed : {5u, 6u}) {
		hosted::seed_random(seed);
		load();
		for (u32 i = 0; i < 200; i++)
			ASSERT_NE(add(candidate(i * 7919), "br-lan"), nullptr);
		// Addresses are copied out because unload() frees the records, and pointers from two loads
		// could not be compared.
		std::vector<Mac> order;
		for (u32 b = 0; b < QUORVANE_HASH_SIZE; b++)
			for (quorvane_entry *e : chain(b))
				order.push_back(Mac{e->mac[0], e->mac[1], e->mac[2], e->mac[3], e->mac[4], e->mac[5]});
		orders.push_back(order);
		unload();
	}
	EXPECT_EQ(orders[0], orders[1]);
}

} // namespace
} // namespace qvtest
