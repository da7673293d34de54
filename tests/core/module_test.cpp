// Loading and unloading the module.
#include "support/kernel_test.h"

namespace qvtest {
namespace {

using ModuleTest = KernelTest;

TEST_F(ModuleTest, LoadThenUnloadLogsBothLinesAndReturnsAllMemory)
{
	load();
	EXPECT_NE(quorvane_table, nullptr);
	unload();
	EXPECT_EQ(hosted::log_lines(),
		  (std::vector<std::string>{"quorvane.ko installed ", "quorvane.ko uninstalled"}));
	EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
	EXPECT_EQ(hosted::alloc_stats().bytes, 0u);
}

TEST_F(ModuleTest, UnloadFreesEveryRecordAndAReloadStartsEmpty)
{
	load();
	for (u8 i = 1; i <= 40; i++)
		ASSERT_NE(add({0x02, 0, 0, 0, i, i}, "br-lan"), nullptr);
	// Forty records plus the two blocks the load itself makes, the chain heads and the index: 40 +
	// 2 = 42.
	EXPECT_EQ(hosted::alloc_stats().blocks, 42u);
	unload();
	EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
	load();
	// The heads must come up null, since a pointer kept from the first load would lead to a freed
	// record.
	for (u32 b = 0; b < QUORVANE_HASH_SIZE; b++)
		EXPECT_EQ(quorvane_table[b], nullptr);
	unload();
}

TEST_F(ModuleTest, LoadingTwiceIsRefused)
{
	load();
	EXPECT_EQ(hosted::load_module(quorvane_module), -EEXIST);
}

TEST_F(ModuleTest, NoMemoryForTheTableFailsTheLoadAndLeavesNothing)
{
	// Just one allocation fails, and the load must give up there with no log line and no block
	// kept. Were the module left registered, the load at the end would be refused with -EEXIST.
	hosted::fail_next_allocs(1);
	EXPECT_EQ(hosted::load_module(quorvane_module), -ENOMEM);
	EXPECT_FALSE(hosted::module_loaded());
	EXPECT_EQ(hosted::log_lines(), std::vector<std::string>{});
	EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
	load(); // and a later load works
}

TEST_F(ModuleTest, ModuleRecord)
{
	EXPECT_STREQ(quorvane_module.name, "quorvane");
	EXPECT_STREQ(quorvane_module.license, "GPL");
}

} // namespace
} // namespace qvtest
