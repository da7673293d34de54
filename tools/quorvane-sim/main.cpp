// quorvane-sim: loads the quorvane module into the hosted kernel and drives it.
#include <cstring>
#include <fstream>
#include <iostream>

#include "script.h"

static const char usage[] =
	"usage: quorvane-sim run SCRIPT      run a script file ('-' reads standard input)\n"
	"       quorvane-sim --help          this text\n";

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::cerr << usage;
		return 2;
	}
	std::string cmd = argv[1];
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
			std::cerr << "quorvane-sim: " << name << ": " << std::strerror(errno) << "\n";
			return 2;
		}
		return sim::run_script(in, name, std::cout, std::cerr);
	}
	std::cerr << "quorvane-sim: unknown command '" << cmd << "'\n" << usage;
	return 2;
}
