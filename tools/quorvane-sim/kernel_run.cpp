// Generated command lines go through the script runner, and every one is
// checked for kernel faults as a script's lines are.
#include "kernel_run.h"

#include <cstdio>
#include <sstream>

#include "hosted/hosted.h"
#include "script.h"

namespace sim {

// The longest single "advance": an hour keeps every argument small.
constexpr uint64_t ADVANCE_STEP_MS = 3600 * 1000;

KernelRun::KernelRun() { hosted::reset(); }

void KernelRun::run(const std::string &line, std::ostream &out)
{
	run_line(line, out);
	if (!hosted::faults().empty())
		throw KernelFault("the kernel detected a fault at '" + line + "'");
}

std::string KernelRun::output(const std::string &line)
{
	std::ostringstream out;
	run(line, out);
	return out.str();
}

void KernelRun::advance(uint64_t ms)
{
	std::ostringstream discard;
	while (ms) {
		uint64_t step = ms < ADVANCE_STEP_MS ? ms : ADVANCE_STEP_MS;
		run("advance " + std::to_string(step), discard);
		ms -= step;
	}
}

std::vector<ListingRow> KernelRun::listing() { return parse_listing(output("cat /proc/quorvane")); }

std::string format_seconds(uint64_t ms)
{
	char buf[32];
	if (ms % 1000 == 0)
		std::snprintf(buf, sizeof(buf), "%llus",
		              static_cast<unsigned long long>(ms / 1000));
	else
		std::snprintf(buf, sizeof(buf), "%llu.%03llus",
			      static_cast<unsigned long long>(ms / 1000),
			      static_cast<unsigned long long>(ms % 1000));
	return buf;
}

} // namespace sim
