// quorvane-sim: loads the quorvane module into the hosted kernel and drives it.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "demo.h"
#include "replay.h"
#include "script.h"

static const char usage[] =
	"usage: quorvane-sim run SCRIPT      run a script file ('-' reads standard input)\n"
	"       quorvane-sim demo [--seconds N] [--realtime] [--plot FILE.svg]\n"
	"                                    a simulated gateway with a few LAN hosts: the\n"
	"                                    listing every 2 s for N s (30), then the kernel log;\n"
	"                                    --realtime keeps pace with the wall clock\n"
	"       quorvane-sim replay CAPTURE [--gateway MAC] [--every S] [--plot FILE.svg]\n"
	"                                    an Ethernet capture (pcap or pcapng) through a\n"
	"                                    simulated gateway: the listing at the end, and\n"
	"                                    every S s of capture time with --every; without\n"
	"                                    --gateway, the MAC in the most IPv4 unicast frames\n"
	"                                    (the lowest on a tie) is the gateway\n"
	"       quorvane-sim --help          this text\n"
	"--plot writes a chart of each host's rx and tx rate over time.\n";

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::cerr << usage;
		return 2;
	}
	std::string cmd = argv[1];
	std::vector<std::string> args(argv + 2, argv + argc);
	if (cmd == "--help" || cmd == "-h") {
		std::cout << usage;
		return 0;
	}
	if (cmd == "run") {
		if (argc != 3) {
			std::cerr << "quorvane-sim: run takes one SCRIPT\n" << usage;
			return 2;
		}
		std::string name = argv[2];
		if (name == "-")
			return sim::run_script(std::cin, name, std::cout, std::cerr);
		std::ifstream in(name);
		if (!in) {
			std::cerr << "quorvane-sim: " << name << ": " << std::strerror(errno)
			          << "\n";
			return 2;
		}
		return sim::run_script(in, name, std::cout, std::cerr);
	}
	try {
		if (cmd == "demo")
			return sim::run_demo(sim::parse_demo_args(args), std::cout, std::cerr);
		if (cmd == "replay")
			return sim::run_replay(sim::parse_replay_args(args), std::cout, std::cerr);
	} catch (const sim::ScriptError &e) {
		std::cerr << "quorvane-sim: " << e.what() << "\n" << usage;
		return 2;
	}
	std::cerr << "quorvane-sim: unknown command '" << cmd << "'\n" << usage;
	return 2;
}
