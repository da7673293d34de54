// Commands on time: advance, clock step.
#include <ostream>

#include "hosted/clock.h"
#include "script.h"

namespace sim {
namespace {

// Milliseconds that fit the clocks' nanoseconds.
constexpr int64_t max_ms = INT64_MAX / hosted::NSEC_PER_MSEC / 4;

void cmd_advance(Args &a, std::ostream &)
{
	uint64_t ms = a.number("milliseconds", max_ms);
	a.done();
	hosted::advance_ms(static_cast<int64_t>(ms));
}

void cmd_clock(Args &a, std::ostream &)
{
	if (!a.accept("step"))
		throw ScriptError("clock: expected 'step MS'");
	int64_t ms = a.signed_number("milliseconds", -max_ms, max_ms);
	a.done();
	hosted::step_realtime_ns(ms * hosted::NSEC_PER_MSEC);
}

CommandRegistrar r_advance("advance", cmd_advance);
CommandRegistrar r_clock("clock", cmd_clock);

} // namespace
} // namespace sim
