// The commands by their first word; their own arguments are parsed by each.
#include "command_line.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "demo.h"
#include "replay.h"
#include "script.h"

namespace sim {

const char usage[] =
	"usage: quorvane-sim run SCRIPT      run a script file ('-' reads standard input)\n"
	"       quorvane-sim demo [--seconds N] [--realtime] [--export DIR] [--plot FILE.svg]\n"
	"                                    a simulated gateway with a few LAN hosts: the\n"
	"                                    listing every 2 s for N s (30), then the kernel log;\n"
	"                                    --realtime keeps pace with the wall clock;\n"
	"                                    --export writes DIR/quorvane, DIR/quorvane_stats,\n"
	"                                    DIR/arp, DIR/dhcp.leases and DIR/neigh6 after every\n"
	"                                    sampler run\n"
	"       quorvane-sim replay CAPTURE [--gateway MAC] [--every S] [--plot FILE.svg]\n"
	"                                    an Ethernet capture (pcap or pcapng; '-' reads\n"
	"                                    standard input) through a simulated gateway: the\n"
	"                                    listing at the end, and every S s of capture time\n"
	"                                    with --every; without --gateway, the MAC in the\n"
	"                                    most IPv4 unicast frames (the lowest on a tie) is\n"
	"                                    the gateway\n"
	"       quorvane-sim --help          this text\n"
	"--plot writes a chart of each host's rx and tx rate over time, a panel per host.\n";

namespace {

// Checks the script's name and hands an open stream to run_script, whose result becomes the exit
// status. Faults found before that give 2.
int run(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
	std::ostream &err)
{
	if (args.size() != 1) {
		err << "quorvane-sim: run takes one SCRIPT\n" << usage;
		return 2;
	}
	const std::string &name = args[0];
	// The stream comes from the caller, not from std::cin directly. A file really called "-" can
	// be reached as "./-".
	if (name == "-")
		return run_script(in, name, out, err);
	// A directory opens as a stream that reads nothing: refuse it by name.
	std::error_code ec;
	// With ec the check does not throw: a path that is missing or cannot be examined counts as no
	// directory and goes on to the open below, which reports it.
	if (std::filesystem::is_directory(name, ec)) {
		err << "quorvane-sim: " << name << ": is a directory, not a script\n";
		return 2;
	}
	std::ifstream file(name);
	if (!file) {
		err << "quorvane-sim: " << name << ": " << std::strerror(errno) << "\n";
		return 2;
	}
	return run_script(file, name, out, err);
}

} // namespace

int run_command_line(const std::vector<std::string> &argv, std::istream &in, std::ostream &out,
		     std::ostream &err)
{
	// This must come before argv[0] is read. Usage goes to err with status 2 here, but to out with
	// status 0 when --help asks for it.
	if (argv.empty()) {
		err << usage;
		return 2;
	}
	const std::string &cmd = argv[0];
	// Each command sees only the words after its own name; for a lone command the range is empty.
	std::vector<std::string> args(argv.begin() + 1, argv.end());
	if (cmd == "--help" || cmd == "-h") {
		out << usage;
		return 0;
	}
	if (cmd == "run")
		return run(args, in, out, err);
	// The try covers the parsing of the arguments and the run itself, so a ScriptError from either
	// prints the message with the usage text and gives 2. The run command is handled before it,
	// outside this catch.
	try {
		if (cmd == "demo")
			return run_demo(parse_demo_args(args), out, err);
		if (cmd == "replay")
			return run_replay(parse_replay_args(args), in, out, err);
	} catch (const ScriptError &e) {
		err << "quorvane-sim: " << e.what() << "\n" << usage;
		return 2;
	}
	// Reached only when no command matched, as each branch above returns.
	err << "quorvane-sim: unknown command '" << cmd << "'\n" << usage;
	return 2;
}

} // namespace sim
