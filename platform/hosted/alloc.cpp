// kmalloc and kfree with an account of every block: a double free, a free of
// a block never given out, and a sleeping allocation where sleeping is not
// allowed are faults. Blocks come back filled with a pattern, as uninitialised
// memory would, so that a caller that forgets to zero shows it.
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "hosted.h"

namespace hosted {

static std::map<const void *, size_t> live;
static std::set<const void *> watched; // blocks that live on watched pages

static bool owned_by_watch(const void *p) { return watched.erase(p) != 0; }
static std::set<const void *> freed; // given back and not given out again
static unsigned fail_budget;
static size_t calls;

constexpr unsigned char fresh_pattern = 0xa5;
constexpr unsigned char freed_pattern = 0x6b;

AllocStats alloc_stats()
{
	size_t bytes = 0;
	for (const auto &b : live)
		bytes += b.second;
	return {live.size(), bytes, calls};
}

void fail_next_allocs(unsigned n) { fail_budget = n; }

bool owns_block(const void *p) { return live.count(p) != 0; }

static ResetHook reset_alloc([] {
	for (const auto &b : live)
		if (!watched.count(b.first))
			std::free(const_cast<void *>(b.first));
	live.clear();
	watched.clear();
	freed.clear();
	fail_budget = 0;
	calls = 0;
});

} // namespace hosted

void *kernel::kmalloc(size_t size, gfp_t flags)
{
	using namespace hosted;
	service_call("kmalloc");
	calls++;
	if ((flags & GFP_KERNEL) && bh_disabled())
		fault("sleeping allocation (GFP_KERNEL) of %zu bytes in softirq context", size);
	if (fail_budget) {
		fail_budget--;
		return nullptr;
	}
	void *p;
	if (watching_module_memory()) {
		p = watch_alloc(size);
	} else {
		p = std::malloc(size ? size : 1);
		if (p)
			std::memset(p, fresh_pattern, size);
	}
	if (!p)
		return nullptr;
	live[p] = size;
	freed.erase(p);
	if (watching_module_memory())
		watched.insert(p);
	return p;
}

void kernel::kfree(const void *block)
{
	using namespace hosted;
	service_call("kfree");
	if (!block)
		return;
	auto it = live.find(block);
	if (it == live.end()) {
		if (freed.count(block))
			fault("double free of block %p", block);
		else
			fault("kfree of block %p that was never allocated", block);
		return;
	}
	if (owned_by_watch(block)) {
		watch_free(block);
	} else {
		std::memset(const_cast<void *>(block), freed_pattern, it->second);
		std::free(const_cast<void *>(block));
	}
	live.erase(it);
	freed.insert(block);
}
