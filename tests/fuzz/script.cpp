// quorvane-sim's script reader on arbitrary text: it never crashes, a script
// ends with status 0 or 2 (a module fault, status 3, is a finding too), and a
// status of 2 names the line at fault as "FILE:LINE: " with every line before
// it running cleanly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "hosted/hosted.h"
#include "script.h"

namespace {

constexpr const char *script_name = "fuzz.qvs";
// Simulated time runs tick by tick; longer advances only cost time.
constexpr uint64_t max_advance_ms = 100000;

[[noreturn]] void finding(const std::string &what, const std::string &script,
			  const std::string &err)
{
	std::fprintf(stderr, "finding: %s\n--- script ---\n%s\n--- stderr ---\n%s\n", what.c_str(),
		     script.c_str(), err.c_str());
	std::abort();
}

// Scripts that would only spend time (a long advance) are left out.
bool too_slow(const std::string &script)
{
	std::istringstream in(script);
	std::string line;
	uint64_t total = 0;

	while (std::getline(in, line)) {
		std::vector<sim::Token> words;
		try {
			words = sim::tokenize(line);
		} catch (const sim::ScriptError &) {
			continue;
		}
		uint64_t ms;
		if (words.size() >= 2 && words[0].text == "advance" &&
		    sim::parse_number(words[1].text, ms)) {
			total += ms > max_advance_ms ? max_advance_ms + 1 : ms;
			if (total > max_advance_ms)
				return true;
		}
	}
	return false;
}

int run(const std::string &script, std::string &err)
{
	std::istringstream in(script);
	std::ostringstream out, errs;
	int status = sim::run_script(in, script_name, out, errs);
	err = errs.str();
	return status;
}

// The first n lines of the script, as getline reads them.
std::string first_lines(const std::string &script, unsigned long n)
{
	std::istringstream in(script);
	std::string line, out;
	for (unsigned long i = 0; i < n && std::getline(in, line); i++)
		out += line + "\n";
	return out;
}

unsigned long count_lines(const std::string &script)
{
	std::istringstream in(script);
	std::string line;
	unsigned long n = 0;
	while (std::getline(in, line))
		n++;
	return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string script(reinterpret_cast<const char *>(data), size);
	if (too_slow(script))
		return 0;

	std::string err;
	int status = run(script, err);
	if (status == 0) {
		if (!err.empty())
			finding("status 0 with a diagnostic", script, err);
		return 0;
	}
	if (status != 2)
		finding("status " + std::to_string(status), script, err);

	const std::string prefix = std::string("quorvane-sim: ") + script_name + ":";
	if (err.compare(0, prefix.size(), prefix) != 0)
		finding("status 2 without FILE:LINE", script, err);
	char *end = nullptr;
	unsigned long line = std::strtoul(err.c_str() + prefix.size(), &end, 10);
	if (end == err.c_str() + prefix.size() || std::string(end).compare(0, 2, ": ") != 0)
		finding("status 2 without a line number", script, err);
	if (line < 1 || line > count_lines(script))
		finding("line number outside the script", script, err);
	if (err.find('\n') != err.size() - 1)
		finding("more than one diagnostic line", script, err);

	// Everything before the line at fault runs without a fault.
	std::string before_err;
	if (run(first_lines(script, line - 1), before_err) != 0)
		finding("an earlier line fails on its own", script, before_err);
	hosted::reset();
	return 0;
}
