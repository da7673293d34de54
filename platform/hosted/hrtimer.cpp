// High-resolution timers. A timer's expiry is kept on its own clock: a
// CLOCK_REALTIME timer holds a wall-clock instant, so a step of the wall
// clock moves it; a CLOCK_MONOTONIC timer holds a monotonic instant. Expiry
// functions run where the clock interrupt would run them, in whatever
// context time was passing; the one the module gets (tasklet_hrtimer) only
// schedules its tasklet.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "clock.h"

static_assert(sizeof(struct hrtimer) == 128);

namespace hosted {
namespace {

struct hosted_hrtimer {
	uint32_t magic;
	clockid_t clock;
	bool queued;
	bool in_callback;
	hrtimer_fn function;
	int64_t expires; // on the timer's own clock
	uint64_t seq;    // arming order: earlier first among equal due times
};
constexpr uint32_t hrtimer_magic = 0x4872746d;

static_assert(sizeof(hosted_hrtimer) <= sizeof(struct hrtimer));
static_assert(alignof(hosted_hrtimer) <= alignof(struct hrtimer));

hosted_hrtimer *as_timer(struct hrtimer *t) { return reinterpret_cast<hosted_hrtimer *>(t->opaque); }

std::vector<struct hrtimer *> queue; // the queued timers, in no order
uint64_t arm_seq;
uint64_t expiries;

// An expiry function that re-arms its timer at an instant already past, at
// the same instant, would hold the processor forever.
constexpr unsigned livelock_limit = 100000;

int64_t due_mono(const hosted_hrtimer *h)
{
	return h->clock == CLOCK_REALTIME ? h->expires - (realtime_ns() - monotonic_ns()) : h->expires;
}

bool dequeue(struct hrtimer *t)
{
	auto it = std::find(queue.begin(), queue.end(), t);
	if (it == queue.end())
		return false;
	queue.erase(it);
	as_timer(t)->queued = false;
	return true;
}

void enqueue(struct hrtimer *t)
{
	hosted_hrtimer *h = as_timer(t);
	h->queued = true;
	h->seq = ++arm_seq;
	queue.push_back(t);
}

bool initialised(struct hrtimer *t, const char *service)
{
	if (as_timer(t)->magic == hrtimer_magic)
		return true;
	fault("%s on a timer that was never initialised", service);
	return false;
}

// The queued timer due first at or before now, or none.
struct hrtimer *first_expired(int64_t now)
{
	struct hrtimer *best = nullptr;
	int64_t best_due = 0;

	for (struct hrtimer *t : queue) {
		hosted_hrtimer *h = as_timer(t);
		int64_t due = due_mono(h);
		if (due > now)
			continue;
		if (!best || due < best_due || (due == best_due && h->seq < as_timer(best)->seq)) {
			best = t;
			best_due = due;
		}
	}
	return best;
}

void expire(struct hrtimer *t)
{
	hosted_hrtimer *h = as_timer(t);

	dequeue(t);
	expiries++;
	h->in_callback = true;
	enum hrtimer_restart r = h->function(t);
	h->in_callback = false;
	if (r == HRTIMER_NORESTART)
		return;
	if (h->queued) {
		fault("hrtimer expiry function re-armed its timer and also asked for a restart");
		return;
	}
	enqueue(t);
}

} // namespace

void hrtimer_setup(struct hrtimer *timer, clockid_t clock, enum hrtimer_mode mode, hrtimer_fn fn)
{
	if (as_timer(timer)->magic == hrtimer_magic && as_timer(timer)->queued) {
		fault("hrtimer initialised while it is armed");
		dequeue(timer);
	}
	std::memset(timer, 0, sizeof(*timer));
	hosted_hrtimer *h = as_timer(timer);
	h->magic = hrtimer_magic;
	// Only an absolute timer keeps to the wall clock.
	h->clock = clock == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS ? CLOCK_MONOTONIC : clock;
	h->function = fn;
}

int hrtimer_arm(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	if (!initialised(timer, "hrtimer_start"))
		return 0;
	hosted_hrtimer *h = as_timer(timer);
	int was_active = dequeue(timer);

	h->expires = mode == HRTIMER_MODE_REL ? clock_ns(h->clock) + tim : tim;
	enqueue(timer);
	// Armed in the past: the kernel runs it from the timer softirq at once.
	if (due_mono(h) <= monotonic_ns() && !h->in_callback)
		raise_softirq([] { run_expired_timers(monotonic_ns()); });
	return was_active;
}

void hrtimer_rearm_expires(struct hrtimer *timer)
{
	hosted_hrtimer *h = as_timer(timer);
	dequeue(timer);
	enqueue(timer);
	if (due_mono(h) <= monotonic_ns())
		raise_softirq([] { run_expired_timers(monotonic_ns()); });
}

bool next_expiry_mono(int64_t &due)
{
	bool any = false;
	for (struct hrtimer *t : queue) {
		int64_t d = due_mono(as_timer(t));
		if (!any || d < due)
			due = d;
		any = true;
	}
	return any;
}

void run_expired_timers(int64_t now)
{
	unsigned runs = 0;

	while (struct hrtimer *t = first_expired(now)) {
		if (++runs > livelock_limit) {
			fault("hrtimer livelock: a timer keeps expiring at one instant; disarmed");
			dequeue(t);
			continue;
		}
		expire(t);
	}
}

unsigned armed_timers() { return static_cast<unsigned>(queue.size()); }
uint64_t timer_expiries() { return expiries; }

static UnloadCheck check_timers([] {
	while (!queue.empty()) {
		fault("hrtimer still armed after the module's unload");
		dequeue(queue.front());
	}
});

static ResetHook reset_timers([] {
	queue.clear();
	arm_seq = 0;
	expiries = 0;
});

} // namespace hosted

int kernel::hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	hosted::service_call("hrtimer_start");
	return hosted::hrtimer_arm(timer, tim, mode);
}

int kernel::hrtimer_cancel(struct hrtimer *timer)
{
	hosted::service_call("hrtimer_cancel");
	if (!hosted::initialised(timer, "hrtimer_cancel"))
		return 0;
	if (hosted::as_timer(timer)->in_callback) {
		// It would wait for its own expiry function to end: deadlock.
		hosted::fault("hrtimer_cancel from the timer's own expiry function");
		return 0;
	}
	return hosted::dequeue(timer) ? 1 : 0;
}
