// The hosted kernel reports the faults a module can make, never ignores them.
#include "support/kernel_test.h"

namespace qvtest {
namespace {

// Makes faults on purpose, so the state is reset on both sides of a test and none of them carries
// over to another.
class HostedFaults : public ::testing::Test {
protected:
	void SetUp() override { hosted::reset(); }
	void TearDown() override { hosted::reset(); }

	// Takes the faults out of the list as it checks them, so a test can make several in turn. It
	// wants exactly one: a misuse that reports twice fails here.
	void expect_one_fault(const char *part)
	{
		auto f = hosted::take_faults();
		ASSERT_EQ(f.size(), 1u);
		EXPECT_NE(f[0].find(part), std::string::npos) << f[0];
	}
};

TEST_F(HostedFaults, DoubleFree)
{
	void *p = kernel::kmalloc(16, GFP_KERNEL);
	kernel::kfree(p);
	kernel::kfree(p);
	expect_one_fault("double free");
}

TEST_F(HostedFaults, FreeOfABlockNeverAllocated)
{
	int on_stack = 0;
	kernel::kfree(&on_stack);
	expect_one_fault("never allocated");
	kernel::kfree(nullptr); // allowed
	EXPECT_TRUE(hosted::faults().empty());
}

TEST_F(HostedFaults, SleepingAllocationInSoftirq)
{
	void *p = nullptr;
	hosted::raise_softirq([&] { p = kernel::kmalloc(8, GFP_KERNEL); });
	expect_one_fault("sleeping allocation");
	// kfree accepts null, so this clean-up holds whether or not the faulty allocation returned a
	// block.
	kernel::kfree(p);

	kernel::local_bh_disable(); // software interrupts off counts as well
	p = kernel::kmalloc(8, GFP_KERNEL);
	kernel::local_bh_enable();
	expect_one_fault("sleeping allocation");
	kernel::kfree(p);

	// The same allocation with GFP_ATOMIC may not sleep, and so is allowed in this context.
	hosted::raise_softirq([&] { p = kernel::kmalloc(8, GFP_ATOMIC); });
	kernel::kfree(p);
	EXPECT_TRUE(hosted::faults().empty());
}

TEST_F(HostedFaults, UnbalancedBottomHalves)
{
	kernel::local_bh_enable();
	expect_one_fault("without a matching");

	kernel::local_bh_disable();
	// Besides reporting, the check has to put the count back: softirq work waits while software
	// interrupts are off, and the case below needs its work to run at once.
	hosted::check_bh_balanced("test");
	expect_one_fault("unbalanced local_bh_disable");

	hosted::raise_softirq([] { kernel::local_bh_disable(); });
	expect_one_fault("left disabled");
}

TEST_F(HostedFaults, LockMisuse)
{
	spinlock_t lock;
	kernel::spin_lock_init(&lock);
	kernel::spin_unlock_bh(&lock);
	auto f = hosted::take_faults();
	// Releasing a lock that was never taken may report more than one fault, as spin_unlock_bh also
	// enables software interrupts. Only the first is looked at.
	ASSERT_FALSE(f.empty());
	EXPECT_NE(f[0].find("not held"), std::string::npos);

	kernel::spin_lock_init(&lock);
	kernel::spin_lock_bh(&lock);
	// Reported as a fault, where a real spinlock would hang here.
	kernel::spin_lock_bh(&lock);
	f = hosted::take_faults();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_NE(f[0].find("deadlock"), std::string::npos);
	kernel::spin_unlock_bh(&lock);
	// Two spin_lock_bh calls turned software interrupts off twice and the single unlock turned
	// them on once, so this makes up the difference.
	kernel::local_bh_enable();
}

TEST(HostedAllocator, FailsTheNextNAndAccounts)
{
	hosted::reset();
	hosted::fail_next_allocs(2);
	EXPECT_EQ(kernel::kmalloc(4, GFP_KERNEL), nullptr);
	EXPECT_EQ(kernel::kmalloc(4, GFP_KERNEL), nullptr);
	void *p = kernel::kmalloc(24, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(hosted::alloc_stats().blocks, 1u);
	EXPECT_EQ(hosted::alloc_stats().bytes, 24u);
	// Uninitialised memory is not zero.
	EXPECT_NE(static_cast<unsigned char *>(p)[0], 0);
	kernel::kfree(p);
	EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
	EXPECT_TRUE(hosted::faults().empty());
}

TEST(HostedTicks, WrapAt32Bits)
{
	hosted::reset();
	// The largest 32-bit value, so one tick more gives 0. The cast below compares the low 32 bits,
	// whatever the width of jiffies.
	hosted::set_jiffies(0xffffffffu);
	hosted::tick();
	EXPECT_EQ(hosted::get_jiffies(), 0u);
	EXPECT_EQ(static_cast<u32>(jiffies), 0u);
}

TEST(HostedLog, SplitsAtEveryNewline)
{
	hosted::reset();
	kernel::printk("one\ntwo\n");
	// Text without a newline is held back until one comes, so "thr" and "ee" make one line.
	kernel::printk("thr");
	kernel::printk("ee\n");
	EXPECT_EQ(hosted::take_log(), (std::vector<std::string>{"one", "two", "three"}));
	EXPECT_EQ(hosted::take_log(), std::vector<std::string>{});
	// take_log hands out each line once, while log_lines still holds everything logged since the
	// reset.
	EXPECT_EQ(hosted::log_lines().size(), 3u);
}

TEST(HostedContext, SoftirqWorkWaitsWhileDisabled)
{
	hosted::reset();
	std::vector<int> order;
	kernel::local_bh_disable();
	hosted::raise_softirq([&] { order.push_back(1); });
	EXPECT_TRUE(order.empty());
	order.push_back(0);
	// The waiting work runs inside this call, which is why 1 follows 0.
	kernel::local_bh_enable();
	EXPECT_EQ(order, (std::vector<int>{0, 1}));

	// Work raised from softirq work runs after it, never nested.
	order.clear();
	hosted::raise_softirq([&] {
		hosted::raise_softirq([&] { order.push_back(2); });
		order.push_back(1);
	});
	EXPECT_EQ(order, (std::vector<int>{1, 2}));
	EXPECT_TRUE(hosted::faults().empty());
}

TEST(HostedContext, InterruptAtTheKthServiceCall)
{
	hosted::reset();
	std::vector<std::string> seen;
	// Fires at the third call before that call returns, so "irq" stands ahead of "call2", the
	// third when counting from 0. The interruption is not itself counted as a call.
	hosted::interrupt_at(3, [&] {
		EXPECT_TRUE(hosted::in_softirq());
		seen.push_back("irq");
	});
	for (int i = 0; i < 5; i++) {
		kernel::strlen("x");
		seen.push_back("call" + std::to_string(i));
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"call0", "call1", "irq", "call2", "call3", "call4"}));
	EXPECT_TRUE(hosted::interrupt_fired());
	EXPECT_EQ(hosted::service_calls_seen(), 5u);
}

} // namespace
} // namespace qvtest

namespace qvtest {
namespace {

// With the watch on, module memory is reachable only under a lock.
TEST(HostedWatch, TouchOutsideTheLockStopsTheProcess)
{
	hosted::reset();
	hosted::watch_module_memory(true);
	spinlock_t lock;
	kernel::spin_lock_init(&lock);

	kernel::spin_lock_bh(&lock);
	// Volatile keeps the compiler from dropping the bare reads in the death checks, whose values
	// are not used.
	auto *p = static_cast<volatile int *>(kernel::kmalloc(sizeof(int), GFP_ATOMIC));
	*p = 7;
	kernel::spin_unlock_bh(&lock);

	kernel::spin_lock_bh(&lock);
	EXPECT_EQ(*p, 7); // open again under the lock
	kernel::spin_unlock_bh(&lock);

	// The statement runs in a child process, so the test itself goes on after the crash. Either
	// the watch's message or a plain SEGV will do.
	EXPECT_DEATH((void)*p, "outside the table lock|SEGV");

	kernel::spin_lock_bh(&lock);
	kernel::kfree(const_cast<int *>(p));
	// The lock is still held here, so the stop can only come from the block having been freed.
	EXPECT_DEATH((void)*p, "after it was freed|SEGV");
	kernel::spin_unlock_bh(&lock);
	hosted::reset();
}

} // namespace
} // namespace qvtest
