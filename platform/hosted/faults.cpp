// Faults the hosted kernel detects in the module's use of it.
#include <cstdarg>
#include <cstdio>

#include "hosted.h"

namespace hosted {

static std::vector<std::string> detected;

void fault(const char *fmt, ...)
{
	char buf[512];
	va_list ap;

	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	detected.emplace_back(buf);
}

const std::vector<std::string> &faults() { return detected; }

std::vector<std::string> take_faults()
{
	std::vector<std::string> out;
	out.swap(detected);
	return out;
}

static ResetHook reset_faults([] { detected.clear(); });

} // namespace hosted
