// A run of the hosted kernel driven by generated command lines, as a script
// would drive it: the demo and the replay speak only the script language.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "listing.h"

namespace sim {

// The hosted kernel detected a fault of the module; the faults themselves
// are still pending for report_kernel_faults.
struct KernelFault : std::runtime_error {
	using std::runtime_error::runtime_error;
};

class KernelRun {
public:
	KernelRun(); // a freshly reset kernel

	// Runs one command line; its output goes to out. Throws ScriptError or
	// KernelFault.
	void run(const std::string &line, std::ostream &out);
	// The same, returning the output.
	std::string output(const std::string &line);
	// Lets ms milliseconds pass, in steps that "advance" accepts.
	void advance(uint64_t ms);
	std::vector<ListingRow> listing();
};

// "12s" for whole seconds, else "12.345s".
std::string format_seconds(uint64_t ms);

} // namespace sim
