// Execution contexts of one processor without preemption: process context,
// and software-interrupt work that runs to completion, never nested, either
// at once or as soon as software interrupts are enabled again. Process-context
// code can be interrupted at any service call while they are enabled.
#include <deque>

#include "hosted.h"

namespace hosted {

static bool softirq_running;
static int bh_count; // local_bh_disable depth, softirq entry included
static unsigned long bh_enables;
static std::deque<std::function<void()>> pending;

static unsigned interrupt_k;
static unsigned interruptible_calls;
static bool interrupt_done;
static std::function<void()> interrupt_work;

Context context() { return softirq_running ? Context::softirq : Context::process; }
bool in_softirq() { return softirq_running; }
bool bh_disabled() { return bh_count > 0; }
int bh_depth() { return bh_count; }
bool softirq_pending() { return !pending.empty(); }
unsigned long bh_enables_seen() { return bh_enables; }

// Runs one piece of work as a software interrupt, then whatever it raised.
static void run_softirq(const std::function<void()> &work)
{
	softirq_running = true;
	bh_count++;
	work();
	if (bh_count != 1) {
		fault("software interrupts left disabled (depth %d) at the end of softirq work",
		      bh_count - 1);
	}
	bh_count = 0;
	softirq_running = false;
}

static void run_pending()
{
	while (!pending.empty() && !softirq_running && bh_count == 0) {
		auto work = std::move(pending.front());
		pending.pop_front();
		run_softirq(work);
	}
}

void raise_softirq(std::function<void()> work)
{
	pending.push_back(std::move(work));
	run_pending();
}

void service_call(const char * /*name*/)
{
	if (softirq_running || bh_count)
		return;
	interruptible_calls++;
	if (interrupt_work && !interrupt_done && interruptible_calls == interrupt_k) {
		interrupt_done = true;
		auto work = std::move(interrupt_work);
		interrupt_work = nullptr;
		run_softirq(work);
	}
	run_pending();
}

void interrupt_at(unsigned k, std::function<void()> work)
{
	interrupt_k = k;
	interruptible_calls = 0;
	interrupt_done = false;
	interrupt_work = std::move(work);
}

void clear_interrupt()
{
	interrupt_work = nullptr;
	interrupt_k = 0;
}

unsigned service_calls_seen() { return interruptible_calls; }
bool interrupt_fired() { return interrupt_done; }

// Balanced means back at the context's own level: 0 in process context,
// the softirq's own entry inside softirq work.
void check_bh_balanced(const char *where)
{
	int base = softirq_running ? 1 : 0;
	if (bh_count == base)
		return;
	fault("unbalanced local_bh_disable: depth %d after %s", bh_count - base, where);
	bh_count = base;
	if (!softirq_running)
		run_pending();
}

static ResetHook reset_context([] {
	softirq_running = false;
	bh_count = 0;
	pending.clear();
	clear_interrupt();
	interruptible_calls = 0;
	interrupt_done = false;
});

} // namespace hosted

void kernel::local_bh_disable(void)
{
	hosted::service_call("local_bh_disable");
	hosted::bh_count++;
}

void kernel::local_bh_enable(void)
{
	using namespace hosted;
	if (bh_count == 0 || (softirq_running && bh_count == 1)) {
		fault("local_bh_enable without a matching local_bh_disable");
		return;
	}
	if (--bh_count == 0) {
		bh_enables++;
		run_pending();
	}
	service_call("local_bh_enable");
}
