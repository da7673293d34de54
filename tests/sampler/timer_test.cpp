// When the sampler runs: 2 s after load, 2 s after the end of each run, on
// the wall clock; and how unloading stops it.
#include <cctype>
#include <ostream>
#include <vector>

#include "sampler_fixture.h"

namespace qvtest {
namespace {

using SamplerTiming = SamplerTest;

u64 runs() { return hosted::tasklet_runs(); }

TEST_F(SamplerTiming, FirstRunTwoSecondsAfterLoadThenEveryTwoSeconds)
{
	ASSERT_NE(add(host, "br-lan"), nullptr);
	advance_to_ms(1999);
	EXPECT_EQ(runs(), 0u);
	EXPECT_EQ(hosted::get_jiffies(), 199u);
	advance_to_ms(2000);
	EXPECT_EQ(runs(), 1u);
	EXPECT_EQ(hosted::get_jiffies(), 200u);
	advance_to_ms(3999);
	EXPECT_EQ(runs(), 1u);
	advance_to_ms(4000);
	EXPECT_EQ(runs(), 2u);
	advance_to_ms(20000); // one long advance runs every period on the way
	EXPECT_EQ(runs(), 10u);
	EXPECT_EQ(record(host).online_timer, 20u);
	EXPECT_EQ(hosted::get_jiffies(), 2000u);
}

TEST_F(SamplerTiming, TicksAdvanceAtHzFromWhereverTheCounterStands)
{
	hosted::set_jiffies(0xffffffffu - 50);
	hosted::advance_ns(5 * hosted::NSEC_PER_MSEC);
	EXPECT_EQ(hosted::get_jiffies(), 0xffffffffu - 50) << "no tick within 10 ms";
	hosted::advance_ns(5 * hosted::NSEC_PER_MSEC);
	EXPECT_EQ(hosted::get_jiffies(), 0xffffffffu - 49);
	advance_to_ms(1010);
	EXPECT_EQ(hosted::get_jiffies(), 50u) << "wrapped";
}

TEST_F(SamplerTiming, ARunStartedLateDelaysTheNextOne)
{
	// Software interrupts are held off from 1990 ms to 2500 ms, so the
	// run due at 2000 ms starts at 2500 ms; the next is due 2 s after it.
	advance_to_ms(1990);
	kernel::local_bh_disable();
	advance_to_ms(2500);
	EXPECT_EQ(runs(), 0u);
	EXPECT_EQ(hosted::scheduled_tasklets(), 1u);
	kernel::local_bh_enable();
	EXPECT_EQ(runs(), 1u);
	advance_to_ms(4499);
	EXPECT_EQ(runs(), 1u);
	advance_to_ms(4500);
	EXPECT_EQ(runs(), 2u);
}

struct Step {
	const char *name;
	int64_t at_ms;      // monotonic time of the step
	int64_t step_ms;    // wall-clock step
	bool runs_at_step;  // the step itself brings the run
	int64_t next_ms;    // monotonic time of the (next) run
};

const Step steps[] = {
	{"forward, not past the due time", 500, 1000, false, 1000},
	{"forward, landing on the due time", 500, 1500, true, 2500},
	{"forward, far past the due time", 500, 60000, true, 2500},
	{"backward delays by the step", 500, -3000, false, 5000},
	{"backward right at the due time", 2000 - 1, -1, false, 2001},
};

void PrintTo(const Step &s, std::ostream *os) { *os << s.name; }

class WallClockStep : public SamplerTest, public ::testing::WithParamInterface<Step> {};

TEST_P(WallClockStep, MovesTheArmedRun)
{
	const Step &s = GetParam();
	const u32 ticks_before = static_cast<u32>(s.at_ms / 10);

	advance_to_ms(s.at_ms);
	hosted::step_realtime_ns(s.step_ms * hosted::NSEC_PER_MSEC);
	EXPECT_EQ(hosted::get_jiffies(), ticks_before) << "ticks do not move with the wall clock";
	EXPECT_EQ(hosted::monotonic_ns(), s.at_ms * hosted::NSEC_PER_MSEC);
	EXPECT_EQ(runs(), s.runs_at_step ? 1u : 0u);

	u64 want = runs() + 1;
	advance_to_ms(s.next_ms - 1);
	EXPECT_EQ(runs(), want - 1) << "ran early";
	advance_to_ms(s.next_ms);
	EXPECT_EQ(runs(), want);
	EXPECT_EQ(hosted::armed_timers(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, WallClockStep, ::testing::ValuesIn(steps), [](const auto &info) {
	std::string n;
	for (const char *p = info.param.name; *p; p++)
		n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
	return n;
});

TEST_F(SamplerTiming, LoadThenUnloadBeforeTheFirstRun)
{
	advance_to_ms(1000);
	unload();
	EXPECT_EQ(hosted::armed_timers(), 0u);
	EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
	advance_to_ms(10000);
	EXPECT_EQ(runs(), 0u);
	EXPECT_EQ(hosted::timer_expiries(), 0u);
	EXPECT_EQ(hosted::log_lines(),
		  (std::vector<std::string>{"quorvane.ko installed ", "quorvane.ko uninstalled"}));
}

TEST_F(SamplerTiming, AReloadStartsANewFirstRunTwoSecondsLater)
{
	advance_to_ms(3000);
	unload();
	load();
	advance_to_ms(4999);
	EXPECT_EQ(runs(), 1u);
	advance_to_ms(5000);
	EXPECT_EQ(runs(), 2u);
}

// The timer's expiry comes at each service call of the unload in turn:
// a run may take place before the sampler is stopped, never after, and the
// records it walks are still there (the sanitizers watch the freed ones).
TEST(SamplerUnload, TimerExpiringAtAnyPointOfTheUnload)
{
	unsigned with_run = 0;
	for (unsigned k = 1;; k++) {
		SCOPED_TRACE(k);
		hosted::reset();
		ASSERT_EQ(hosted::load_module(quorvane_module), 0);
		for (u8 i = 1; i <= 5; i++) {
			kernel::spin_lock_bh(&quorvane_lock);
			ASSERT_NE(quorvane_add_entry(Mac{0x02, 0, 0, 0, i, i}.data(), "br-lan"), nullptr);
			kernel::spin_unlock_bh(&quorvane_lock);
		}
		hosted::advance_ns(1999 * hosted::NSEC_PER_MSEC);
		hosted::interrupt_at(k, [] { hosted::advance_ns(hosted::NSEC_PER_MSEC); });
		hosted::unload_module();
		bool fired = hosted::interrupt_fired();
		hosted::clear_interrupt();

		EXPECT_EQ(hosted::faults(), std::vector<std::string>{});
		EXPECT_EQ(hosted::armed_timers(), 0u);
		EXPECT_EQ(hosted::scheduled_tasklets(), 0u);
		EXPECT_LE(runs(), 1u);
		with_run += static_cast<unsigned>(runs());
		u64 after = runs();
		hosted::advance_ns(10000 * hosted::NSEC_PER_MSEC);
		EXPECT_EQ(runs(), after) << "a run after the unload";
		EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
		if (!fired)
			break;
	}
	EXPECT_GE(with_run, 1u) << "the expiry never came before the sampler stopped";
	hosted::reset();
}

// The expiry came just before the unload, but the tasklet is still waiting
// for the softirq daemon: the first tasklet_kill lets it run, the run arms
// the timer again, and the second cancel removes that arming.
TEST_F(SamplerTiming, UnloadWhileTheRunIsScheduled)
{
	ASSERT_NE(add(host, "br-lan"), nullptr);
	hosted::defer_tasklets(true);
	advance_to_ms(2000);
	ASSERT_EQ(hosted::scheduled_tasklets(), 1u);
	ASSERT_EQ(hosted::armed_timers(), 0u);
	EXPECT_EQ(runs(), 0u);

	unload();
	EXPECT_EQ(runs(), 1u) << "the scheduled run completes";
	EXPECT_EQ(hosted::armed_timers(), 0u);
	EXPECT_EQ(hosted::scheduled_tasklets(), 0u);
	hosted::defer_tasklets(false);
	advance_to_ms(12000);
	EXPECT_EQ(runs(), 1u);
	EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
}

} // namespace
} // namespace qvtest
