// Runs every case a fixed number of times with callgrind collecting only the
// measured steps, and dumps one profile per case and table size, named
// "case/impl/hosts". instructions.sh turns the profiles into a table.
//
// Outside valgrind it runs the same steps and checks the hosted kernel saw
// no fault, which makes it a quick smoke test of the cases.
//
//   quorvane-count [filter]   only cases whose name contains filter
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cases.h"

namespace {

// Packet cases visit every host (and every fresh address) a whole number of
// times; per-record cases run often enough to visit about 16k records.
size_t iterations(const bench::Case &c, size_t n)
{
	if (c.per_record)
		return std::max<size_t>(4, 16384 / n);
	return std::max<size_t>(1024, n);
}

constexpr size_t warmup = 64;

bool run(const bench::Case &c, size_t n)
{
	bench::Gateway g(n);
	if (c.setup)
		c.setup(g);
	size_t iters = iterations(c, n);
	size_t batch = bench::batch_size(n);
	// The same batches as the timing runs, so each step meets the same table.
	bench::run_in_context(c, [&] {
		for (size_t k = 0; k < warmup + iters; k++) {
			if (k >= warmup)
				CALLGRIND_TOGGLE_COLLECT;
			c.step(g, k);
			if (k >= warmup)
				CALLGRIND_TOGGLE_COLLECT;
			if (c.undo && (k + 1) % batch == 0)
				c.undo(g, k + 1 - batch, batch);
		}
	});
	std::string name = c.name + "/" + bench::impl_name(c.impl) + "/" + std::to_string(n);
	CALLGRIND_DUMP_STATS_AT(name.c_str());
	std::string faults = g.faults();
	// One line per profile: what instructions.sh divides by.
	std::printf("case %s %s %zu iterations %zu per %zu depth %.2f\n", c.name.c_str(),
		    bench::impl_name(c.impl), n, iters, c.per_record ? n : 1, g.mean_depth());
	if (g.listing_shows)
		std::printf("listing %zu hosts: %zu bytes, %zu runs of the show function\n", n,
			    g.listing_bytes, g.listing_shows);
	if (!faults.empty()) {
		std::fprintf(stderr, "quorvane-count: %s: kernel faults: %s\n", name.c_str(),
			     faults.c_str());
		return false;
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	const char *filter = argc > 1 ? argv[1] : "";
	bool ok = true;
	for (const bench::Case &c : bench::cases()) {
		if (!std::strstr(c.name.c_str(), filter))
			continue;
		for (size_t n : bench::table_sizes)
			ok = run(c, n) && ok;
	}
	return ok ? 0 : 1;
}
