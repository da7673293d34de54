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
	const int64_t end = mono_now + (ns > 0 ? ns : 0);

	for (;;) {
		int64_t due;
		bool timer = next_expiry_mono(due) && due <= end;
		int64_t stop = timer ? due : end;

		// Ticks up to and including the next event: at one instant the
		// tick comes before the timers.
		for (int64_t t = next_tick_after(mono_now); t <= stop; t += NSEC_PER_TICK) {
			mono_now = t;
			tick();
		}
		if (!timer)
			break;
		if (due > mono_now)
			mono_now = due;
		run_expired_timers(mono_now);
	}
	mono_now = end;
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
