// The two clocks and the passing of time. The wall clock is the monotonic
// clock plus an offset that only a step changes; ticks fall on every
// multiple of NSEC_PER_TICK of monotonic time.
#include "clock.h"

namespace hosted {

static int64_t mono_now;
static int64_t wall_offset; // realtime - monotonic

int64_t monotonic_ns() { return mono_now; }
int64_t realtime_ns() { return mono_now + wall_offset; }

int64_t clock_ns(clockid_t clock)
{
	return clock == CLOCK_REALTIME ? realtime_ns() : monotonic_ns();
}

static int64_t next_tick_after(int64_t t) { return t - t % NSEC_PER_TICK + NSEC_PER_TICK; }

void advance_ns(int64_t ns)
{
	if (ns <= 0) {
		run_expired_timers(mono_now);
		return;
	}
	const int64_t end = mono_now + ns;

	for (;;) {
		int64_t next = next_tick_after(mono_now);
		int64_t due;

		if (next_expiry_mono(due) && due < next)
			next = due > mono_now ? due : mono_now;
		if (next > end)
			break;
		if (next > mono_now) {
			mono_now = next;
			if (mono_now % NSEC_PER_TICK == 0)
				tick();
		}
		run_expired_timers(mono_now);
	}
	mono_now = end;
	run_expired_timers(mono_now);
}

void step_realtime_ns(int64_t ns)
{
	wall_offset += ns;
	run_expired_timers(mono_now);
}

static ResetHook reset_clock([] {
	mono_now = 0;
	wall_offset = 0;
});

} // namespace hosted
