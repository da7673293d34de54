// The kernel log: printk output captured in order and split into lines, and
// the networking code's limiter of packet-path messages (net_ratelimit).
#include <cstdarg>
#include <cstdio>
#include <string>

#include "hosted.h"

namespace hosted {

static std::vector<std::string> lines;
static std::string partial; // a message not yet ended by "\n"
static size_t taken;        // lines already handed out by take_log

static void append(const char *text)
{
	for (const char *p = text; *p; p++) {
		if (*p == '\n') {
			lines.push_back(partial);
			partial.clear();
		} else {
			partial.push_back(*p);
		}
	}
}

const std::vector<std::string> &log_lines() { return lines; }

void kernel_log(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	append(buf);
}

std::vector<std::string> take_log()
{
	std::vector<std::string> out(lines.begin() + static_cast<long>(taken), lines.end());
	taken = lines.size();
	return out;
}

std::string log_text()
{
	std::string out;
	for (const auto &l : lines)
		out += l + "\n";
	return out;
}

// net_ratelimit's state, as the kernel keeps it: a window of `interval`
// ticks that begins at the first call after the previous one ended, `burst`
// messages allowed in it, the others counted as missed and reported in one
// line when a later call finds the window over.
namespace {
struct RateLimit {
	int interval = 5 * HZ; // net.core.message_cost, in ticks
	int burst = 10;        // net.core.message_burst
	int printed = 0;
	int missed = 0;
	uint32_t begin = 0; // jiffies, which wrap at 2^32 as on the 32-bit target
};
RateLimit net_limit;
unsigned long suppressed_total;
} // namespace

void set_message_cost(unsigned seconds) { net_limit.interval = static_cast<int>(seconds * HZ); }
void set_message_burst(unsigned n) { net_limit.burst = static_cast<int>(n); }
unsigned long net_ratelimit_suppressed() { return suppressed_total; }

static ResetHook reset_log([] {
	lines.clear();
	partial.clear();
	taken = 0;
	net_limit = RateLimit{};
	suppressed_total = 0;
});

} // namespace hosted

int kernel::printk(const char *fmt, ...)
{
	hosted::service_call("printk");
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	std::string buf(static_cast<size_t>(n) + 1, '\0');
	va_start(ap, fmt);
	std::vsnprintf(buf.data(), buf.size(), fmt, ap);
	va_end(ap);
	hosted::append(buf.c_str());
	return n;
}

// The kernel's ___ratelimit for net_ratelimit_state: a zero interval lets
// everything through uncounted, a zero burst nothing; the report of the
// missed calls is printed when the window turns over, before the call that
// turned it is decided.
int kernel::net_ratelimit(void)
{
	hosted::service_call("net_ratelimit");
	auto &rs = hosted::net_limit;
	uint32_t now = hosted::get_jiffies();
	if (!rs.interval)
		return 1;
	if (!rs.begin)
		rs.begin = now;
	if (static_cast<int32_t>(rs.begin + static_cast<uint32_t>(rs.interval) - now) < 0) {
		if (rs.missed) {
			hosted::append(("net_ratelimit: " + std::to_string(rs.missed) +
					" callbacks suppressed\n")
					       .c_str());
			rs.missed = 0;
		}
		rs.begin = now;
		rs.printed = 0;
	}
	if (rs.burst && rs.burst > rs.printed) {
		rs.printed++;
		return 1;
	}
	rs.missed++;
	hosted::suppressed_total++;
	return 0;
}
