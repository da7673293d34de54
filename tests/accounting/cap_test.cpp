// The cap on the table (max_hosts): set at load and later, refused values,
// what a full table does with a new host, and the index sized from it.
#include "accounting_test.h"
#include "hosted/files.h"
#include "proc/proc.h"

namespace qvtest {
namespace {

Mac host(unsigned i) { return {0x02, 0x10, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i), 0x01}; }

class Cap : public AccountingTest {
protected:
	void SetUp() override
	{
		KernelTest::SetUp(); // loaded by each test, with its arguments
	}
	void load_with(const std::string &args)
	{
		ASSERT_EQ(hosted::load_module(quorvane_module, args), 0) << args;
		log();
	}
	std::string param()
	{
		std::string v;
		EXPECT_GT(hosted::param_read("max_hosts", &v), 0);
		return v;
	}
	unsigned long refused()
	{
		quorvane_table_lock lock;
		return quorvane_counts.refused;
	}
};

TEST_F(Cap, AFullTablePassesNewHostsUnlearnedAndCountsEachFrame)
{
	load_with("max_hosts=3");
	for (unsigned i = 1; i <= 3; i++)
		rx(host(i));
	EXPECT_EQ(log().size(), 3u);
	for (int k = 0; k < 4; k++)
		rx(host(4), 100); // each frame of a refused MAC counts: none is remembered
	rx(host(5));
	EXPECT_EQ(find(host(4)), nullptr);
	EXPECT_EQ(find(host(5)), nullptr);
	EXPECT_EQ(refused(), 5u);
	EXPECT_EQ(log(), std::vector<std::string>{}) << "a refusal writes no line";
	EXPECT_EQ(hosted::alloc_stats().blocks, 2u + 3u);

	// the known hosts are counted exactly as before, both ways
	rx(host(2), 1000);
	neigh(hosted::ipv4(192, 168, 1, 20), host(2));
	tx(hosted::ipv4(192, 168, 1, 20), 700);
	EXPECT_EQ(find(host(2))->tx_bytes, 1000u);
	EXPECT_EQ(find(host(2))->rx_bytes, 700u);

	// a deletion makes room for one
	del(host(1));
	rx(host(4));
	EXPECT_NE(find(host(4)), nullptr);
	rx(host(5));
	EXPECT_EQ(find(host(5)), nullptr);
	EXPECT_EQ(refused(), 6u);
}

TEST_F(Cap, LoweringEvictsNobodyAndRaisingLetsNewHostsIn)
{
	load_with("");
	EXPECT_EQ(param(), "8192\n");
	for (unsigned i = 1; i <= 5; i++)
		rx(host(i));
	EXPECT_EQ(hosted::param_write("max_hosts", "2\n"), 2);
	EXPECT_EQ(param(), "2\n");
	for (unsigned i = 1; i <= 5; i++)
		EXPECT_NE(find(host(i)), nullptr) << i;
	rx(host(6));
	EXPECT_EQ(find(host(6)), nullptr);
	EXPECT_EQ(hosted::param_write("max_hosts", "0"), 1); // no cap
	rx(host(6));
	EXPECT_NE(find(host(6)), nullptr);
	EXPECT_EQ(refused(), 1u);
}

// The kernel's number rules; anything else, or a value past the limit, fails
// the load before init: no file, no hook, no memory, and a line that says why.
TEST_F(Cap, RefusedValuesFailTheLoadAndRegisterNothing)
{
	const char *bad[] = {"abc", "1048577", "-1", "", "0x", "12x", "4294967296", "99999999999999999999", "1e3"};
	for (const char *v : bad) {
		std::string arg = std::string("max_hosts=") + v;
		EXPECT_EQ(hosted::load_module(quorvane_module, arg), -EINVAL) << arg;
		EXPECT_FALSE(hosted::module_loaded());
		EXPECT_EQ(hosted::proc_entries(), 0u) << arg;
		EXPECT_EQ(hosted::hook_chain(NFPROTO_IPV4, NF_INET_PRE_ROUTING).size(), 0u) << arg;
		EXPECT_EQ(hosted::alloc_stats().blocks, 0u) << arg;
		EXPECT_EQ(log(), (std::vector<std::string>{
					 "quorvane: max_hosts takes a number from 0 (no cap) to 1048576",
					 "quorvane: `" + std::string(v) + "' invalid for parameter `max_hosts'"}))
			<< arg;
	}
	// a name alone has no value to give
	EXPECT_EQ(hosted::load_module(quorvane_module, "max_hosts"), -EINVAL);
	EXPECT_EQ(log(), std::vector<std::string>{"quorvane: `' invalid for parameter `max_hosts'"});
}

TEST_F(Cap, AcceptedValuesAreTheKernelsNumbers)
{
	const struct {
		const char *arg;
		const char *shown;
	} cases[] = {
		{"max_hosts=0", "0\n"},	      {"max_hosts=1048576", "1048576\n"}, {"max_hosts=0x10", "16\n"},
		{"max_hosts=010", "8\n"},     {"max_hosts=+5", "5\n"},		  {"max-hosts=7", "7\n"},
		{"max_hosts=1 max_hosts=2", "2\n"},
	};
	for (const auto &c : cases) {
		load_with(c.arg);
		EXPECT_EQ(param(), c.shown) << c.arg;
		unload();
	}
	// a fresh load starts at the default again
	load_with("");
	EXPECT_EQ(param(), "8192\n");
	unload();
	load_with("colour=blue");
	EXPECT_EQ(hosted::log_lines().back(), "quorvane.ko installed ");
	EXPECT_EQ(hosted::log_lines()[hosted::log_lines().size() - 2],
		  "quorvane: unknown parameter 'colour' ignored");
}

TEST_F(Cap, RuntimeWritesAboveTheLimitOrByOthersChangeNothing)
{
	load_with("max_hosts=100");
	EXPECT_EQ(hosted::param_write("max_hosts", "1048577\n"), -EINVAL);
	EXPECT_EQ(hosted::param_write("max_hosts", "lots"), -EINVAL);
	EXPECT_EQ(log(), (std::vector<std::string>(2, "quorvane: max_hosts takes a number from 0 (no cap) to 1048576")));
	EXPECT_EQ(param(), "100\n");
	hosted::set_user(hosted::User::nobody);
	EXPECT_EQ(hosted::param_write("max_hosts", "5"), -EACCES);
	EXPECT_EQ(param(), "100\n") << "all may read";
	hosted::set_user(hosted::User::root);
	EXPECT_EQ(hosted::param_write("min_hosts", "5"), -ENOENT);
	unload();
	EXPECT_EQ(hosted::param_write("max_hosts", "5"), -ENOENT);
}

TEST_F(Cap, TheIndexIsSizedFromTheCapAtLoad)
{
	const struct {
		const char *arg;
		u32 size;
	} cases[] = {
		{"max_hosts=1", 16},	     {"max_hosts=1000", 2048},	{"", 16384},
		{"max_hosts=8193", 32768}, {"max_hosts=32768", 65536}, {"max_hosts=0", 65536},
		{"max_hosts=1048576", 65536},
	};
	for (const auto &c : cases) {
		load_with(c.arg);
		EXPECT_EQ(quorvane_index.size, c.size) << c.arg;
		EXPECT_EQ(hosted::alloc_stats().bytes,
			  QUORVANE_HASH_SIZE * sizeof(void *) + c.size * sizeof(void *))
			<< c.arg;
		unload();
	}
}

// Past the index's size chains only grow: every host is learned, found,
// counted and deleted, with no allocation but its record.
TEST_F(Cap, BeyondTheUncappedIndexNothingFails)
{
	load_with("max_hosts=0");
	constexpr unsigned n = QUORVANE_INDEX_UNCAPPED + 4000;
	for (unsigned i = 0; i < n; i++)
		rx(host(i));
	EXPECT_EQ(hosted::alloc_stats().blocks, 2u + n);
	EXPECT_EQ(records(), n);
	for (unsigned i = 0; i < n; i += 997) {
		rx(host(i), 50);
		ASSERT_NE(find(host(i)), nullptr) << i;
		EXPECT_EQ(find(host(i))->tx_bytes, 50u);
	}
	for (unsigned i = 0; i < n; i += 2)
		del(host(i));
	for (unsigned i = 0; i < n; i++)
		ASSERT_EQ(find(host(i)) != nullptr, i % 2 == 1) << i;
	EXPECT_EQ(quorvane_counts.hosts, n / 2);
}

} // namespace
} // namespace qvtest
