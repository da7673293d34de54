// quorvane-sim demo: a small gateway and its LAN hosts, simulated.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

struct DemoOptions {
	unsigned seconds = 30;
	bool realtime = false;
	std::string plot;       // SVG file, or empty
	std::string export_dir; // folder for the gateway's files, or empty
};

// Parses the words after "demo"; throws ScriptError.
DemoOptions parse_demo_args(const std::vector<std::string> &args);

// Runs the demo; returns the exit status (0; 2 for a fault in the command
// lines it makes or a folder it cannot export to, 3 for a kernel fault).
// Diagnostics go to err. With --realtime or --export, SIGINT and SIGTERM
// end the run early, as if its time were up.
int run_demo(const DemoOptions &opts, std::ostream &out, std::ostream &err);

} // namespace sim
