// The hosted kernel's clocks, timers and tasklets, on their own.
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "hosted/clock.h"
#include "support/kernel_test.h"

namespace qvtest {
namespace {

// Drives the simulated kernel's timers by hand: a test arms a timer, lets time pass with
// advance_ms, and compares the instants at which the handler ran. Handlers are plain functions
// without a context argument, so they leave their results in the variables below, which SetUp
// empties before each test. A handler given to tasklet_hrtimer_init runs from a tasklet after the
// expiry, and defer_tasklets can hold it back in between. Forbidden calls and leftovers are
// recorded as faults, which the later tests collect with take_faults.
constexpr int64_t ms = hosted::NSEC_PER_MSEC;

// Handlers reach their test through these.
std::vector<int64_t> run_times; // monotonic ms of each handler call
std::vector<std::string> run_names;
bool ran_in_softirq;
// Number of further runs record_run will ask for through HRTIMER_RESTART.
unsigned restarts_left;

struct tasklet_hrtimer timer_a, timer_b;

// Notes when, for which timer and in what context it ran. Any timer other than timer_a is noted as
// "b", so a test with a third timer needs a handler of its own.
enum hrtimer_restart record_run(struct hrtimer *t)
{
	run_times.push_back(hosted::monotonic_ns() / ms);
	run_names.push_back(t == &timer_a.timer ? "a" : "b");
	ran_in_softirq = hosted::in_softirq();
	if (restarts_left) {
		restarts_left--;
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

// Returns HRTIMER_NORESTART because it has already armed the timer itself, one second from now;
// the result of record_run is dropped.
enum hrtimer_restart rearm_in_one_second(struct hrtimer *t)
{
	record_run(t);
	kernel::hrtimer_start(t, ktime_set(1, 0), HRTIMER_MODE_REL);
	return HRTIMER_NORESTART;
}

class HostedTime : public KernelTest {
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		run_times.clear();
		run_names.clear();
		ran_in_softirq = false;
		restarts_left = 0;
	}
	void advance_ms(int64_t n) { hosted::advance_ns(n * ms); }
};

TEST_F(HostedTime, ExpiryRunsTheHandlerInSoftirqContextOnce)
{
	// The 1.5 s are split into 1499 ms and 1 ms to catch a run that comes a millisecond early.
	kernel::tasklet_hrtimer_init(&timer_a, record_run, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	EXPECT_EQ(kernel::hrtimer_start(&timer_a.timer, ktime_set(1, 500000000), HRTIMER_MODE_REL), 0);
	advance_ms(1499);
	EXPECT_TRUE(run_times.empty());
	advance_ms(1);
	EXPECT_EQ(run_times, std::vector<int64_t>{1500});
	EXPECT_TRUE(ran_in_softirq);
	EXPECT_EQ(hosted::armed_timers(), 0u);
	advance_ms(5000);
	EXPECT_EQ(run_times.size(), 1u);
}

struct Arming {
	const char *name;
	clockid_t clock;
	enum hrtimer_mode init_mode, start_mode;
	int64_t start_ms; // relative, or an instant of the timer's clock
	int64_t step_ms;  // wall-clock step at 500 ms
	int64_t run_ms;   // monotonic time of the run
};

// GoogleTest finds this by the argument's namespace; without it a failing case would be shown as
// raw bytes.
void PrintTo(const Arming &a, std::ostream *os) { *os << a.name; }

// The init mode picks the clock: a realtime timer set up as relative follows monotonic time. In
// the first case the wall clock reads -200 ms after the step at 500 ms, so it needs 2200 ms more
// to reach 2000, which is 2700 ms monotonic. In the second it reads 1500 ms, and the instant 3000
// comes after another 1500 ms, at 2000 ms.
const Arming armings[] = {
	{"realtime absolute init keeps to the wall clock", CLOCK_REALTIME, HRTIMER_MODE_ABS,
	 HRTIMER_MODE_REL, 2000, -700, 2700},
	{"realtime absolute instant", CLOCK_REALTIME, HRTIMER_MODE_ABS, HRTIMER_MODE_ABS, 3000, 1000,
	 2000},
	{"realtime relative init runs on the monotonic clock", CLOCK_REALTIME, HRTIMER_MODE_REL,
	 HRTIMER_MODE_REL, 2000, -700, 2000},
	{"monotonic ignores wall-clock steps", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_MODE_ABS,
	 2000, 1800, 2000},
};

class HostedArming : public HostedTime, public ::testing::WithParamInterface<Arming> {};

TEST_P(HostedArming, RunsAtItsDueTime)
{
	const Arming &a = GetParam();
	kernel::tasklet_hrtimer_init(&timer_a, record_run, a.clock, a.init_mode);
	kernel::hrtimer_start(&timer_a.timer, a.start_ms * ms, a.start_mode);
	advance_ms(500);
	hosted::step_realtime_ns(a.step_ms * ms);
	EXPECT_EQ(hosted::realtime_ns(), (500 + a.step_ms) * ms);
	advance_ms(5000);
	EXPECT_EQ(run_times, std::vector<int64_t>{a.run_ms});
}

// GoogleTest accepts only letters, digits and underscores in a case name, so every other character
// becomes an underscore. Names must still differ after that. The cast matters because isalnum is
// undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(, HostedArming, ::testing::ValuesIn(armings), [](const auto &info) {
	std::string n;
	for (const char *p = info.param.name; *p; p++)
		n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
	return n;
});

TEST_F(HostedTime, EarlierDueTimeFirstAndArmingOrderAtOneInstant)
{
	kernel::tasklet_hrtimer_init(&timer_a, record_run, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	kernel::tasklet_hrtimer_init(&timer_b, record_run, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	// timer_b is armed first on purpose: at equal due times the order of arming decides, not that
	// of initialisation.
	kernel::hrtimer_start(&timer_b.timer, 1000 * ms, HRTIMER_MODE_ABS);
	kernel::hrtimer_start(&timer_a.timer, 1000 * ms, HRTIMER_MODE_ABS);
	advance_ms(2000);
	EXPECT_EQ(run_names, (std::vector<std::string>{"b", "a"}));

	// Here the timer armed first is due last, so the due time must win over the order of arming.
	kernel::hrtimer_start(&timer_a.timer, 2600 * ms, HRTIMER_MODE_ABS);
	kernel::hrtimer_start(&timer_b.timer, 2500 * ms, HRTIMER_MODE_ABS);
	advance_ms(1000);
	EXPECT_EQ(run_names, (std::vector<std::string>{"b", "a", "b", "a"}));
	EXPECT_EQ(run_times, (std::vector<int64_t>{1000, 1000, 2500, 2600}));
}

TEST_F(HostedTime, TheTickComesBeforeATimerDueAtTheSameInstant)
{
	// This handler stores the tick count, not milliseconds. A tick lasts 10 ms, so at 100 ms it
	// must already read 10; reading 9 would mean the timer ran before the tick.
	kernel::tasklet_hrtimer_init(&timer_a, [](struct hrtimer *) {
		run_times.push_back(hosted::get_jiffies());
		return HRTIMER_NORESTART;
	}, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	kernel::hrtimer_start(&timer_a.timer, 100 * ms, HRTIMER_MODE_ABS);
	advance_ms(100);
	EXPECT_EQ(run_times, std::vector<int64_t>{10});
}

TEST_F(HostedTime, CancelSaysWhetherTheTimerWasArmed)
{
	kernel::tasklet_hrtimer_init(&timer_a, record_run, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	EXPECT_EQ(kernel::hrtimer_cancel(&timer_a.timer), 0);
	kernel::hrtimer_start(&timer_a.timer, ktime_set(1, 0), HRTIMER_MODE_REL);
	EXPECT_EQ(kernel::hrtimer_start(&timer_a.timer, ktime_set(2, 0), HRTIMER_MODE_REL), 1)
		<< "arming an armed timer moves it";
	EXPECT_EQ(hosted::armed_timers(), 1u);
	EXPECT_EQ(kernel::hrtimer_cancel(&timer_a.timer), 1);
	EXPECT_EQ(kernel::hrtimer_cancel(&timer_a.timer), 0);
	advance_ms(5000);
	EXPECT_TRUE(run_times.empty());

	kernel::hrtimer_start(&timer_a.timer, ktime_set(1, 0), HRTIMER_MODE_REL);
	advance_ms(1000);
	EXPECT_EQ(kernel::hrtimer_cancel(&timer_a.timer), 0) << "expired";
}

TEST_F(HostedTime, ArmedInThePastRunsAtOnce)
{
	advance_ms(1000);
	kernel::tasklet_hrtimer_init(&timer_a, record_run, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	// No time passes after this call, so the run at 1000 ms takes place before hrtimer_start
	// returns.
	kernel::hrtimer_start(&timer_a.timer, 500 * ms, HRTIMER_MODE_ABS);
	EXPECT_EQ(run_times, std::vector<int64_t>{1000});
}

TEST_F(HostedTime, ARestartResultRunsTheTimerAgainAtTheSameExpiry)
{
	kernel::tasklet_hrtimer_init(&timer_a, record_run, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	kernel::hrtimer_start(&timer_a.timer, ktime_set(1, 0), HRTIMER_MODE_REL);
	// Two restarts on top of the first run make three. The handler does not move the expiry
	// forward, so all three fall at 1000 ms.
	restarts_left = 2;
	advance_ms(3000);
	EXPECT_EQ(run_times, (std::vector<int64_t>{1000, 1000, 1000}));
	EXPECT_EQ(hosted::armed_timers(), 0u);
}

TEST_F(HostedTime, TaskletKillLetsAScheduledRunFinishAndItMayArmAgain)
{
	kernel::tasklet_hrtimer_init(&timer_a, rearm_in_one_second, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	kernel::hrtimer_start(&timer_a.timer, ktime_set(1, 0), HRTIMER_MODE_REL);
	// Splits expiry from run: the timer goes off at 1000 ms, but its tasklet stays scheduled until
	// something lets it run.
	hosted::defer_tasklets(true);
	advance_ms(1000);
	EXPECT_EQ(hosted::scheduled_tasklets(), 1u);
	EXPECT_TRUE(run_times.empty());

	// The kill completes the waiting run, which arms the timer again. A stop therefore needs a
	// cancel after the kill, and a second kill for a tasklet scheduled by an expiry in between.
	kernel::tasklet_kill(&timer_a.tasklet);
	EXPECT_EQ(run_times, std::vector<int64_t>{1000});
	EXPECT_EQ(hosted::scheduled_tasklets(), 0u);
	EXPECT_EQ(hosted::armed_timers(), 1u);
	kernel::hrtimer_cancel(&timer_a.timer);
	kernel::tasklet_kill(&timer_a.tasklet);
	hosted::defer_tasklets(false);
	advance_ms(5000);
	EXPECT_EQ(run_times.size(), 1u);
}

TEST_F(HostedTime, AHeldTaskletRunsOnceHoweverOftenItWasScheduled)
{
	kernel::tasklet_hrtimer_init(&timer_a, record_run, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hosted::defer_tasklets(true);
	kernel::hrtimer_start(&timer_a.timer, 100 * ms, HRTIMER_MODE_ABS);
	advance_ms(200);
	// The tasklet scheduled at 100 ms is still waiting when this second expiry comes at 300 ms.
	// Scheduling it again adds nothing, so the release at 400 ms brings a single run.
	kernel::hrtimer_start(&timer_a.timer, 300 * ms, HRTIMER_MODE_ABS);
	advance_ms(200);
	EXPECT_EQ(hosted::timer_expiries(), 2u);
	hosted::defer_tasklets(false);
	EXPECT_EQ(run_times, std::vector<int64_t>{400});
}

TEST_F(HostedTime, TaskletKillFromSoftirqOrWithSoftirqsOffIsAFault)
{
	kernel::tasklet_hrtimer_init(&timer_a, record_run, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	// tasklet_kill waits for the tasklet to finish, which cannot happen while its caller occupies
	// softirq context or keeps softirqs disabled.
	hosted::raise_softirq([] { kernel::tasklet_kill(&timer_a.tasklet); });
	auto f = hosted::take_faults();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_NE(f[0].find("softirq context"), std::string::npos) << f[0];

	kernel::local_bh_disable();
	kernel::tasklet_kill(&timer_a.tasklet);
	kernel::local_bh_enable();
	// take_faults also empties the list, so this count covers the second kill alone.
	f = hosted::take_faults();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_NE(f[0].find("disabled"), std::string::npos) << f[0];
}

TEST_F(HostedTime, CancelFromTheTimersOwnExpiryIsAFault)
{
	// Only the kernel's own expiry function runs in that place; a plain
	// timer shows it.
	struct hrtimer t;
	// The cancel waits for a running handler to return, so a handler that cancels its own timer
	// would wait for itself.
	hosted::hrtimer_setup(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS, [](struct hrtimer *self) {
		kernel::hrtimer_cancel(self);
		return HRTIMER_NORESTART;
	});
	hosted::hrtimer_arm(&t, 10 * ms, HRTIMER_MODE_ABS);
	advance_ms(10);
	auto f = hosted::take_faults();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_NE(f[0].find("own expiry"), std::string::npos) << f[0];
}

TEST_F(HostedTime, StartingATimerNeverInitialisedIsAFault)
{
	// The braces zero the structure, so it has neither clock nor handler; the start must be
	// reported and must not arm it.
	struct hrtimer t {};
	kernel::hrtimer_start(&t, ktime_set(1, 0), HRTIMER_MODE_REL);
	EXPECT_EQ(hosted::take_faults().size(), 1u);
	EXPECT_EQ(hosted::armed_timers(), 0u);
}

// A module that leaves its timer armed, or its tasklet scheduled, behind.
int leaky_init() { return 0; }
void leaky_exit_armed()
{
	kernel::tasklet_hrtimer_init(&timer_a, record_run, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	kernel::hrtimer_start(&timer_a.timer, ktime_set(1, 0), HRTIMER_MODE_REL);
}
// Leaves its tasklet scheduled: tasklets are held back, the timer expires after its one second,
// and only then does the load fail.
int failing_init_scheduled()
{
	kernel::tasklet_hrtimer_init(&timer_a, record_run, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	kernel::hrtimer_start(&timer_a.timer, ktime_set(1, 0), HRTIMER_MODE_REL);
	hosted::defer_tasklets(true);
	hosted::advance_ns(1000 * ms);
	return -ENOMEM;
}

TEST_F(HostedTime, WhatTheModuleLeavesArmedOrScheduledIsAFault)
{
	const kernel_module armed{"leaky", "GPL", leaky_init, leaky_exit_armed, nullptr, 0};
	ASSERT_EQ(hosted::load_module(armed), 0);
	hosted::unload_module();
	auto f = hosted::take_faults();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_NE(f[0].find("still armed"), std::string::npos) << f[0];

	// The exit function of a module is not called when its init fails, so the one fault expected
	// here comes from init.
	const kernel_module scheduled{"leaky", "GPL", failing_init_scheduled, leaky_exit_armed, nullptr, 0};
	EXPECT_EQ(hosted::load_module(scheduled), -ENOMEM);
	f = hosted::take_faults();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_NE(f[0].find("still scheduled"), std::string::npos) << f[0];

	// Neither runs the gone module's code later.
	hosted::defer_tasklets(false);
	advance_ms(10000);
	EXPECT_TRUE(run_times.empty());
}

} // namespace
} // namespace qvtest
