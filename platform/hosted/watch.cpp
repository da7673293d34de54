// Page-protected module memory: readable and writable only while the module
// is inside its serialisation (or its load and unload entry points).
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

#include "net.h"

namespace hosted {

namespace {

struct mapping {
	size_t length;
	bool live;
};

bool watching;
int open_depth;
std::map<const char *, mapping> blocks; // by start address

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

void protect(const char *p, const mapping &m, bool open)
{
	if (mprotect(const_cast<char *>(p), m.length, open && m.live ? PROT_READ | PROT_WRITE : PROT_NONE))
		fault("mprotect of watched block %p failed", static_cast<const void *>(p));
}

void protect_all(bool open)
{
	for (const auto &b : blocks)
		if (b.second.live)
			protect(b.first, b.second, open);
}

struct sigaction previous;

void on_segv(int sig, siginfo_t *info, void *)
{
	const char *addr = static_cast<const char *>(info->si_addr);
	if (const char *guard = packet_guard_fault(addr))
		(void)!write(2, guard, std::strlen(guard));
	auto it = blocks.upper_bound(addr);
	if (it != blocks.begin()) {
		--it;
		if (addr < it->first + it->second.length) {
			char msg[160];
			int n = std::snprintf(msg, sizeof(msg),
					      "hosted kernel: module memory at %p touched %s\n",
					      info->si_addr,
					      it->second.live ? "outside the table lock" : "after it was freed");
			if (n > 0)
				(void)!write(2, msg, static_cast<size_t>(n));
		}
	}
	// The handler that was there before (the default, or a sanitizer's)
	// takes the fault when the access is made again on return.
	sigaction(sig, &previous, nullptr);
}

void release_all()
{
	for (const auto &b : blocks)
		munmap(const_cast<char *>(b.first), b.second.length);
	blocks.clear();
	open_depth = 0;
}

} // namespace

void install_segv_report()
{
	static bool installed;
	if (installed)
		return;
	struct sigaction sa {};
	sa.sa_sigaction = on_segv;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGSEGV, &sa, &previous);
	installed = true;
}

void watch_module_memory(bool on)
{
	if (on)
		install_segv_report();
	watching = on;
}

bool watching_module_memory() { return watching; }

void *watch_alloc(size_t size)
{
	size_t length = (size + page_size() - 1) / page_size() * page_size();
	if (!length)
		length = page_size();
	void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	std::memset(p, 0xa5, length);
	auto &m = blocks[static_cast<const char *>(p)] = {length, true};
	protect(static_cast<const char *>(p), m, open_depth > 0);
	return p;
}

void watch_free(const void *p)
{
	auto it = blocks.find(static_cast<const char *>(p));
	if (it == blocks.end())
		return;
	it->second.live = false; // kept mapped and closed: never handed out again
	protect(it->first, it->second, false);
}

void watch_open()
{
	if (open_depth++ == 0 && watching)
		protect_all(true);
}

void watch_close()
{
	if (open_depth > 0 && --open_depth == 0 && watching)
		protect_all(false);
}

static ResetHook reset_watch([] {
	release_all();
	watching = false;
});

} // namespace hosted
