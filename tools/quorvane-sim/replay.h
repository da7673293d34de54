// quorvane-sim replay: an Ethernet capture fed through a simulated gateway.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

struct ReplayOptions {
	std::string capture; // a file, or "-" for standard input
	bool have_gateway = false;
	std::array<uint8_t, 6> gateway{};
	uint64_t every_ms = 0; // 0: the listing only at the end
	std::string plot;      // SVG file, or empty
};

// Parses the words after "replay"; throws ScriptError.
ReplayOptions parse_replay_args(const std::vector<std::string> &args);

// Runs the replay; returns the exit status (0, 2 for bad input or a bad
// command line, 3 for a kernel fault). Diagnostics go to err. The capture
// "-" is read from `in`, whole, before the replay starts.
int run_replay(const ReplayOptions &opts, std::istream &in, std::ostream &out,
	       std::ostream &err);

// Parses "S" or "S.mmm" seconds into milliseconds; false when it is not one.
bool parse_seconds(const std::string &s, uint64_t &ms);

} // namespace sim
