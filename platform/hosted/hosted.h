// The hosted kernel: the kernel services of core/kernel.h in user space,
// with the bookkeeping that shows what the module does to them. This header
// is the control side that tests and quorvane-sim use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/kernel.h"

namespace hosted {

// ---- faults -----------------------------------------------------------------
// A fault is a misuse of the kernel that the module made (a sleeping
// allocation in softirq context, a bad free, a leaked reference, unbalanced
// software-interrupt bookkeeping). It is recorded, never ignored.
void fault(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const std::vector<std::string> &faults();
std::vector<std::string> take_faults();

// ---- whole-kernel reset ---------------------------------------------------------
// Unloads the module if it is loaded and puts every part of the kernel back
// to its boot state. Each part registers what it must reset.
void reset();
struct ResetHook {
	explicit ResetHook(void (*fn)());
};

// ---- ticks ------------------------------------------------------------------------
constexpr unsigned HZ = 100;
void set_jiffies(uint32_t j);
uint32_t get_jiffies();
void tick(); // one tick later, wrapping at 2^32

// ---- log --------------------------------------------------------------------------
const std::vector<std::string> &log_lines(); // every complete line so far
std::vector<std::string> take_log();         // lines since the previous take
std::string log_text();                      // everything, "\n" after each line
// A line of the kernel's own (the loader's, say), not a call of the module's.
void kernel_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The packet-path limiter (net_ratelimit): net.core.message_cost in seconds
// (5 at boot, 0 lets everything through) and net.core.message_burst (10 at
// boot, 0 lets nothing through), and the calls it refused since reset.
void set_message_cost(unsigned seconds);
void set_message_burst(unsigned n);
unsigned long net_ratelimit_suppressed();

// ---- random bytes ------------------------------------------------------------------
// get_random_bytes draws from a generator seeded from the system at boot
// (reset); a seed makes the draws repeatable.
void seed_random(uint64_t seed);

// ---- allocator ------------------------------------------------------------------------
struct AllocStats {
	size_t blocks;
	size_t bytes;
	size_t calls; // kmalloc calls since reset
};
AllocStats alloc_stats();
void fail_next_allocs(unsigned n); // 0 ends a pending failure run
bool owns_block(const void *p);

// ---- watching the module's memory -------------------------------------------------
// With the watch on, every block the module allocates sits on pages of its own
// that can be touched only while the module holds a lock or runs its load or
// unload entry point, and a freed block can never be touched again. Any other
// touch stops the process with a message naming the address. This is how a
// test shows that no path reaches the table without its serialisation.
void watch_module_memory(bool on);
// The process's SIGSEGV handler, which names what the address was (a watched
// block, a packet pool's guard page) before the process stops; installed
// once, when the watch is first on or the packet pool is first used.
void install_segv_report();
bool watching_module_memory();
// Used by the allocator, the locks and the loader.
void *watch_alloc(size_t size);
void watch_free(const void *p);
void watch_open();  // a lock taken, or an entry point running
void watch_close(); // and released

// ---- execution contexts --------------------------------------------------------------
enum class Context { process, softirq };
Context context();
bool in_softirq();
bool bh_disabled(); // in softirq, or process context under local_bh_disable
int bh_depth();
// Times process context gave software interrupts back (its depth fell to 0).
unsigned long bh_enables_seen();

// Software-interrupt work (a received packet, a tasklet): runs at once when
// the processor is in process context with software interrupts enabled,
// otherwise as soon as they are enabled again, one piece at a time.
void raise_softirq(std::function<void()> work);
bool softirq_pending();

// Every kernel service the module calls passes through here. In process
// context with software interrupts enabled, pending work may run at such a
// point, as it may anywhere on the target.
void service_call(const char *name);

// Interleaving control: the k-th service call (from 1) that the module makes
// in process context with software interrupts enabled, counted from now,
// runs `work` in softirq context before the service itself.
void interrupt_at(unsigned k, std::function<void()> work);
void clear_interrupt();
unsigned service_calls_seen(); // interruptible calls since interrupt_at or reset
bool interrupt_fired();

// Checks that software interrupts are back to enabled; reports a fault if not
// and repairs the count so later checks stay meaningful.
void check_bh_balanced(const char *where);

// ---- the module loader ----------------------------------------------------------------
// The load's arguments are NAME=VALUE words separated by blanks, as insmod
// takes them: each goes to the module's parameter of that name before init
// runs (a refused value fails the load, -EINVAL, with the kernel's line; an
// unknown name is ignored with a warning); a fresh load starts every
// parameter at the value of a newly loaded image.
int load_module(const kernel_module &m, const std::string &args = ""); // -EEXIST when loaded
void unload_module();
bool module_loaded();

// /sys/module/NAME/parameters/PARAM of the loaded module, as root or nobody
// (set_user) reaches it: a write gives the value to the parameter's set
// (the byte count, or its error); a read the text of get and a newline.
// -ENOENT when the module or parameter is absent, -EACCES when the mode
// does not allow it.
long param_write(const std::string &param, const std::string &value);
long param_read(const std::string &param, std::string *value);

// String services the module no longer calls, kept for the reference
// implementations that tests and benchmarks compare the module with.
} // namespace hosted
namespace kernel {
size_t strlen(const char *s) QVK_SYMBOL(strlen);
int strnicmp(const char *a, const char *b, size_t n) QVK_SYMBOL(strnicmp);
} // namespace kernel
namespace hosted {

// Runs after the module's unload entry point: each part of the kernel reports
// as a fault what the module left behind that would run its code once gone.
struct UnloadCheck {
	explicit UnloadCheck(void (*fn)());
};

} // namespace hosted
