// The subcommands of quorvane. Each lives in a file of its own and
// registers itself by name, so a new one is a new file.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct Command {
	const char *name;
	const char *summary; // one line for the overview
	const char *help;    // the text of NAME --help: usage line first
	// Runs with the arguments after the subcommand's name; returns the exit
	// status: 0, 1 when the work failed, 2 for a wrong command line.
	int (*run)(const std::vector<std::string> &args);
};

struct CommandRegistrar {
	explicit CommandRegistrar(const Command &command);
};

// Every registered command, in the order of their names.
std::vector<const Command *> commands();
const Command *find_command(const std::string &name);

} // namespace qv
