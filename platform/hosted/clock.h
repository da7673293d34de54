// Time in the hosted kernel: a monotonic clock, a wall clock (CLOCK_REALTIME)
// that moves with it and can be stepped, the tick counter at HZ, and the
// high-resolution timers and tasklets that run on them. This header is the
// control side for tests and quorvane-sim, plus the few calls the hosted
// kernel's own parts make to one another.
//
// Both clocks start at the same instant (0 ns) with the tick counter at 0.
// Time passes only through advance(); the kernel's own work takes no time,
// so a timer due exactly at the end of an advance, or exactly where a clock
// step lands, runs within that call. At one instant the tick comes first,
// then the timers due then, earliest due time first, ties in arming order.
#pragma once

#include <cstdint>

#include "hosted.h"

namespace hosted {

constexpr int64_t NSEC_PER_MSEC = 1000000;
constexpr int64_t NSEC_PER_TICK = 1000000000 / HZ;

// ---- clocks -----------------------------------------------------------------------
int64_t monotonic_ns();
int64_t realtime_ns();
int64_t clock_ns(clockid_t clock); // CLOCK_REALTIME or CLOCK_MONOTONIC

// Lets ns (>= 0) pass: ticks advance at HZ, both clocks move, and every timer
// expiry, tasklet and softirq due on the way runs at its due time, in order.
void advance_ns(int64_t ns);
inline void advance_ms(int64_t ms) { advance_ns(ms * NSEC_PER_MSEC); }

// Steps the wall clock by ns, negative for backwards. Ticks and the monotonic
// clock stay; a CLOCK_REALTIME timer keeps its wall-clock due time, so one
// that the step passes runs at once and one ahead is moved by the step.
void step_realtime_ns(int64_t ns);

// ---- what is armed and scheduled ------------------------------------------------------
unsigned armed_timers();         // hrtimers queued now
unsigned scheduled_tasklets();   // tasklets scheduled and not yet run
uint64_t timer_expiries();       // hrtimer expiries since reset
uint64_t tasklet_runs();         // tasklet runs since reset

// The softirq daemon holds tasklets back: while on, a scheduled tasklet stays
// pending (as when softirq work is left to a kernel thread) until
// tasklet_kill waits for it or deferral ends, which raises them all in the
// order they were scheduled.
void defer_tasklets(bool on);

// ---- between the hosted kernel's parts ---------------------------------------------------
using hrtimer_fn = enum hrtimer_restart (*)(struct hrtimer *);
using tasklet_fn = void (*)(unsigned long);

// hrtimer_init: a CLOCK_REALTIME timer in relative mode runs on the
// monotonic clock, as the kernel does it.
void hrtimer_setup(struct hrtimer *timer, clockid_t clock, enum hrtimer_mode mode, hrtimer_fn fn);
// hrtimer_start without the service-call bookkeeping.
int hrtimer_arm(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode);
// Queues the timer again at the expiry it already holds (a handler's
// HRTIMER_RESTART).
void hrtimer_rearm_expires(struct hrtimer *timer);
// The earliest due time of the queued timers, on the monotonic clock, and
// whether there is one.
bool next_expiry_mono(int64_t &due);
// Runs every queued timer due at or before the monotonic instant now.
void run_expired_timers(int64_t now);

void tasklet_setup(struct tasklet_struct *t, tasklet_fn fn, unsigned long data);
void tasklet_schedule(struct tasklet_struct *t); // as softirq work

} // namespace hosted
