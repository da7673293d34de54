// quorvane: the LAN hosts of /proc/quorvane with their names, as a table,
// JSON or CSV, live, or forgotten.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

#include "command.h"

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "0"
#endif

namespace {

void overview(FILE *to)
{
	std::fprintf(to, "usage: quorvane [COMMAND] [OPTIONS]\n\ncommands:\n");
	for (const auto *c : qv::commands())
		std::fprintf(to, "  %-8s %s\n", c->name, c->summary);
	std::fprintf(to, "\nWithout a command, quorvane lists the hosts ('quorvane list').\n"
			 "'quorvane COMMAND --help' tells more; 'quorvane --version' the version.\n");
}

} // namespace

int main(int argc, char **argv)
{
	// Large blocks from the heap rather than from mmap: memory freed by one
	// step (the listing's text, the parsed rows) is reused by the next
	// instead of being handed back and faulted in afresh, which a slow
	// gateway pays for page by page.
	mallopt(M_MMAP_THRESHOLD, 64 << 20);
	mallopt(M_TRIM_THRESHOLD, 128 << 20);
	std::vector<std::string> args(argv + 1, argv + argc);
	if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
		overview(stdout);
		return 0;
	}
	if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
		std::printf("quorvane %s\n", QUORVANE_VERSION);
		return 0;
	}
	if (!args.empty() && args[0] == "help") {
		if (args.size() == 1) {
			overview(stdout);
			return 0;
		}
		args = {args[1], "--help"};
	}
	const qv::Command *cmd = nullptr;
	if (!args.empty() && args[0][0] != '-') {
		cmd = qv::find_command(args[0]);
		if (!cmd) {
			std::fprintf(stderr, "quorvane: unknown command '%s'\n\n", args[0].c_str());
			overview(stderr);
			return 2;
		}
		args.erase(args.begin());
	} else {
		cmd = qv::find_command("list");
	}
	for (const auto &a : args) {
		if (a == "--")
			break;
		if (a == "--help" || a == "-h") {
			std::fputs(cmd->help, stdout);
			return 0;
		}
	}
	int status = cmd->run(args);
	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fprintf(stderr, "quorvane: cannot write the output: %s\n", std::strerror(errno));
		return 1;
	}
	return status;
}
