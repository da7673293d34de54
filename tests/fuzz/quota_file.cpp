// The quota file on any bytes: parsing either gives quotas or one
// "FILE:LINE: what" error naming a line the text has, never anything
// else; the quotas parsed answer for every MAC and name they hold, an
// action's text parses back to the same action, and a limit parsed back
// from its own decimal digits is the same limit.
#include <cstdlib>
#include <string>
#include <string_view>

#include "quotas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	try {
		serve::Quotas q = serve::Quotas::parse(text, "q");
		for (const std::string &mac : q.macs()) {
			const serve::Rule &r = q.rule(mac, std::nullopt);
			// actions come by percent, one a percent, each parsed back
			// from the text the logs give it
			for (size_t i = 0; i < r.actions.size(); ++i) {
				if (i > 0 && r.actions[i - 1].percent >= r.actions[i].percent)
					std::abort();
				auto again = serve::Quotas::parse(
					"x 1 " + serve::action_text(r.actions[i]) + "\n", "t");
				if (again.rule("", "x").actions != std::vector<serve::Action>{r.actions[i]})
					std::abort();
			}
			(void)r.due(UINT64_MAX);
		}
		(void)q.limit("02:00:00:00:00:01", std::string(text.substr(0, 40)));
		(void)q.unknown_names({std::string(text.substr(0, 20))});
	} catch (const serve::QuotaError &e) {
		std::string what = e.what();
		if (what.rfind("q:", 0) != 0)
			std::abort();
		long line = std::strtol(what.c_str() + 2, nullptr, 10);
		size_t lines = 1;
		for (char c : text)
			lines += c == '\n';
		if (line < 1 || (size_t)line > lines)
			std::abort();
	}
	size_t blank = text.find_first_of(" \n");
	auto limit = serve::parse_limit(text.substr(0, blank));
	if (limit && *limit) {
		auto again = serve::parse_limit(std::to_string(**limit));
		if (!again || *again != *limit)
			std::abort();
	}
	return 0;
}
