// quorvane-sim demo: a small gateway and its LAN hosts, simulated.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

struct DemoOptions {
	unsigned seconds = 30;
	bool realtime = false;
	std::string plot; // SVG file, or empty
};

// Parses the words after "demo"; throws ScriptError.
DemoOptions parse_demo_args(const std::vector<std::string> &args);

// Runs the demo; returns the exit status (0; 2 for a fault in the command
// lines it makes, 3 for a kernel fault). Diagnostics go to err.
int run_demo(const DemoOptions &opts, std::ostream &out, std::ostream &err);

} // namespace sim
