// Tasklets, and the tasklet_hrtimer that joins one to a high-resolution
// timer. A scheduled tasklet is software-interrupt work; it runs once however
// often it was scheduled before it ran. The work that the softirq queue holds
// refers to the tasklet only through the table of scheduled tasklets, so a
// tasklet that was killed (or run early by tasklet_kill) is never touched by
// its stale queue entry.
#include <cstddef>
#include <cstring>
#include <map>

#include "clock.h"

static_assert(sizeof(struct tasklet_struct) == 64);

namespace hosted {
namespace {

struct hosted_tasklet {
	uint32_t magic;
	bool scheduled;
	bool running;
	tasklet_fn func;
	unsigned long data;
};
constexpr uint32_t tasklet_magic = 0x54736b6c;

static_assert(sizeof(hosted_tasklet) <= sizeof(struct tasklet_struct));
static_assert(alignof(hosted_tasklet) <= alignof(struct tasklet_struct));

hosted_tasklet *as_tasklet(struct tasklet_struct *t)
{
	return reinterpret_cast<hosted_tasklet *>(t->opaque);
}

std::map<struct tasklet_struct *, uint64_t> scheduled; // tasklet -> its schedule
uint64_t schedule_seq;
uint64_t runs;
bool deferred;

// The softirq work of one schedule of t.
void run_scheduled(struct tasklet_struct *t, uint64_t seq)
{
	auto it = scheduled.find(t);
	if (it == scheduled.end() || it->second != seq)
		return;
	scheduled.erase(it);
	hosted_tasklet *h = as_tasklet(t);
	h->scheduled = false;
	h->running = true;
	runs++;
	h->func(h->data);
	h->running = false;
}

// The tasklet_hrtimer's two halves: the timer's expiry schedules the
// tasklet, and the tasklet calls the handler in softirq context.
enum hrtimer_restart expiry_schedules_tasklet(struct hrtimer *timer)
{
	auto *tt = reinterpret_cast<struct tasklet_hrtimer *>(
		reinterpret_cast<char *>(timer) - offsetof(struct tasklet_hrtimer, timer));
	tasklet_schedule(&tt->tasklet);
	return HRTIMER_NORESTART;
}

void tasklet_calls_handler(unsigned long data)
{
	auto *tt = reinterpret_cast<struct tasklet_hrtimer *>(data);
	if (tt->function(&tt->timer) != HRTIMER_NORESTART)
		hrtimer_rearm_expires(&tt->timer);
}

} // namespace

void tasklet_setup(struct tasklet_struct *t, tasklet_fn fn, unsigned long data)
{
	if (as_tasklet(t)->magic == tasklet_magic && as_tasklet(t)->scheduled) {
		fault("tasklet initialised while it is scheduled");
		scheduled.erase(t);
	}
	std::memset(t, 0, sizeof(*t));
	hosted_tasklet *h = as_tasklet(t);
	h->magic = tasklet_magic;
	h->func = fn;
	h->data = data;
}

void tasklet_schedule(struct tasklet_struct *t)
{
	hosted_tasklet *h = as_tasklet(t);
	if (h->magic != tasklet_magic) {
		fault("tasklet scheduled that was never initialised");
		return;
	}
	if (h->scheduled)
		return;
	h->scheduled = true;
	uint64_t seq = ++schedule_seq;
	scheduled[t] = seq;
	if (!deferred)
		raise_softirq([t, seq] { run_scheduled(t, seq); });
}

void defer_tasklets(bool on)
{
	deferred = on;
	if (on)
		return;
	std::map<uint64_t, struct tasklet_struct *> in_order;
	for (auto &[t, seq] : scheduled)
		in_order[seq] = t;
	for (const auto &entry : in_order) {
		// Named copies: clang 14 cannot capture structured bindings.
		uint64_t seq = entry.first;
		struct tasklet_struct *t = entry.second;
		raise_softirq([t, seq] { run_scheduled(t, seq); });
	}
}

unsigned scheduled_tasklets() { return static_cast<unsigned>(scheduled.size()); }
uint64_t tasklet_runs() { return runs; }

static UnloadCheck check_tasklets([] {
	for (auto &[t, seq] : scheduled) {
		fault("tasklet still scheduled after the module's unload");
		as_tasklet(t)->scheduled = false;
	}
	scheduled.clear();
});

static ResetHook reset_tasklets([] {
	scheduled.clear();
	schedule_seq = 0;
	runs = 0;
	deferred = false;
});

} // namespace hosted

void kernel::tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer,
				  enum hrtimer_restart (*function)(struct hrtimer *),
				  clockid_t clock, enum hrtimer_mode mode)
{
	hosted::service_call("tasklet_hrtimer_init");
	hosted::hrtimer_setup(&ttimer->timer, clock, mode, hosted::expiry_schedules_tasklet);
	hosted::tasklet_setup(&ttimer->tasklet, hosted::tasklet_calls_handler,
			      reinterpret_cast<unsigned long>(ttimer));
	ttimer->function = function;
}

// Waits until t is neither scheduled nor running. On one processor that
// means letting a scheduled run happen now; a run that schedules t again is
// waited for as well.
void kernel::tasklet_kill(struct tasklet_struct *t)
{
	using namespace hosted;

	service_call("tasklet_kill");
	if (bh_disabled()) {
		fault(in_softirq() ? "tasklet_kill from softirq context"
				   : "tasklet_kill with software interrupts disabled");
		return;
	}
	for (unsigned rounds = 0; as_tasklet(t)->magic == tasklet_magic && as_tasklet(t)->scheduled;
	     rounds++) {
		if (rounds == 1000) {
			fault("tasklet_kill: the tasklet keeps scheduling itself");
			scheduled.erase(t);
			as_tasklet(t)->scheduled = false;
			break;
		}
		auto it = scheduled.find(t);
		uint64_t seq = it->second;
		raise_softirq([t, seq] { run_scheduled(t, seq); });
	}
}
