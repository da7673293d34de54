// quorvane-sim's command line: the words after the program's name, the
// streams it reads and writes, and the exit status.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

extern const char usage[];

// Runs one invocation; `in` is what "-" names (run -, replay -). Returns the
// exit status: 0, 2 for a fault in the command line or its input, 3 for a
// kernel fault.
int run_command_line(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
		     std::ostream &err);

} // namespace sim
