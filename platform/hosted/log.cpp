// The kernel log: printk output captured in order and split into lines.
#include <cstdarg>
#include <cstdio>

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

static ResetHook reset_log([] {
	lines.clear();
	partial.clear();
	taken = 0;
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
