// The script language of quorvane-sim: one command a line, words separated
// by blanks, "#" comments, double-quoted TEXT with escapes.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "mac.h"

namespace sim {

// A fault in the script or command line: exit status 2.
struct ScriptError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

struct Token {
	std::string text;
	bool quoted = false; // a TEXT, escapes already resolved
};

// Splits one line into words; throws ScriptError on a bad TEXT.
std::vector<Token> tokenize(const std::string &line);

// The words of one command, consumed from the left.
class Args {
public:
	explicit Args(std::vector<Token> words);

	const std::string &command() const { return words_[0].text; }
	bool more() const { return pos_ < words_.size(); }
	// The next word if it is `word` (not a TEXT): consumes it and says true.
	bool accept(const char *word);
	std::string word(const char *what);
	std::string text(const char *what); // a TEXT
	uint64_t number(const char *what, uint64_t max);
	int64_t signed_number(const char *what, int64_t min, int64_t max);
	void mac(const char *what, uint8_t out[6]);
	uint32_t ip(const char *what); // host byte order
	void done();                   // no words may be left

private:
	const Token &next(const char *what);
	std::vector<Token> words_;
	size_t pos_ = 1;
};

bool parse_number(const std::string &s, uint64_t &out);
using qv::format_mac;
using qv::parse_mac;
bool parse_ip(const std::string &s, uint32_t &out);

// A command: the words after its name, and where its output goes.
using CommandFn = void (*)(Args &args, std::ostream &out);

// Commands register themselves by their first word.
struct CommandRegistrar {
	CommandRegistrar(const char *name, CommandFn fn);
};

// Runs a script; returns the exit status (0, 2 for a script fault, 3 for a
// fault the kernel detected). Diagnostics go to err, prefixed "quorvane-sim: ".
int run_script(std::istream &in, const std::string &name, std::ostream &out, std::ostream &err);

// Runs one command line (used by run_script and by the built-in demo).
// Throws ScriptError.
void run_line(const std::string &line, std::ostream &out);

// Reports kernel faults detected so far to err; true when there were any.
bool report_kernel_faults(std::ostream &err);

} // namespace sim
