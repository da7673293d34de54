// quorvane forget: deletes hosts from the module's table by writing their
// MAC addresses to the proc file, one write each.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "command.h"
#include "mac.h"
#include "module_file.h"
#include "sources.h"
#include "unique_fd.h"

namespace qv {
namespace {

const char help[] =
	"usage: quorvane forget [--proc FILE] MAC...\n"
	"\n"
	"Deletes each host from the module's table, with its counters and rates;\n"
	"its next frame makes it known again from zero. A MAC is six fields of\n"
	"hexadecimal digits separated by ':' or '-', in any case. Only root can\n"
	"forget hosts. The exit status is 1 when any MAC was not forgotten.\n"
	"\n"
	"  --proc FILE      the module's file (/proc/quorvane); anything but a file\n"
	"                   named quorvane at the root of a proc file system is refused\n";

// The module's file open for writing, or none with err set (0 after saying
// why the path is not the module's file). It is looked at through an O_PATH
// descriptor, which neither blocks (a FIFO) nor acts on a device, and opened
// for writing only then, through that same descriptor, so that nothing can
// be swapped in between.
UniqueFd open_module_file(const std::string &proc, int &err)
{
	UniqueFd path_fd(open(proc.c_str(), O_PATH | O_CLOEXEC));
	if (!path_fd) {
		err = errno;
		return UniqueFd();
	}
	if (std::string why = module_file_problem(path_fd.get()); !why.empty()) {
		complain(proc + " is not the quorvane module's file (" + why + "): nothing written");
		err = 0;
		return UniqueFd();
	}
	std::string self = "/proc/self/fd/" + std::to_string(path_fd.get());
	UniqueFd fd(open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	err = errno;
	return fd;
}

int run(const std::vector<std::string> &argv)
{
	std::string proc = "/proc/quorvane";
	std::vector<std::string> macs;
	Args args;
	args.value("--proc", &proc);
	if (std::string e = args.parse(argv, &macs); !e.empty()) {
		complain(e + " (see 'quorvane forget --help')");
		return 2;
	}
	if (macs.empty()) {
		complain("forget needs at least one MAC address (see 'quorvane forget --help')");
		return 2;
	}
	int status = 0;
	UniqueFd fd;
	bool refused = false; // the open failed: said once, for every MAC
	for (const auto &text : macs) {
		auto mac = canonical_mac(text);
		if (!mac) {
			complain(text + " is not a MAC address");
			status = 1;
			continue;
		}
		if (refused) {
			status = 1;
			continue;
		}
		if (!fd) {
			int err = 0;
			fd = open_module_file(proc, err);
			if (!fd) {
				if (err == 0)
					; // said
				else if (err == EACCES || err == EPERM)
					complain("only root can forget hosts");
				else if (err == ENOENT)
					complain(proc + " does not exist: the quorvane module is not "
							"loaded (load it with 'modprobe quorvane' or "
							"'insmod quorvane.ko')");
				else
					complain("cannot open " + proc + ": " + std::strerror(err));
				refused = true;
				status = 1;
				continue;
			}
		}
		// One write is one command; the module reads no more than 19 bytes.
		std::string line = *mac + "\n";
		ssize_t n = write(fd.get(), line.data(), line.size());
		if (n != ssize_t(line.size())) {
			int err = n < 0 ? errno : EIO;
			if (err == EFAULT || err == EINVAL)
				complain(text + " is not a MAC address (the module refused it)");
			else if (err == EACCES || err == EPERM)
				complain("only root can forget hosts");
			else
				complain("cannot forget " + text + ": " + std::strerror(err));
			status = 1;
		}
	}
	return status;
}

const Command command{"forget", "delete hosts from the module's table", help, run};
CommandRegistrar registrar(command);

} // namespace
} // namespace qv
