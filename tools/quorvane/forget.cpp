// quorvane forget: deletes hosts from the module's table by writing their
// MAC addresses to the proc file, one write each.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "command.h"
#include "mac.h"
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
	"  --proc FILE      the module's file (/proc/quorvane)\n";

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
			fd = UniqueFd(open(proc.c_str(), O_WRONLY | O_CLOEXEC));
			if (!fd) {
				int err = errno;
				if (err == EACCES || err == EPERM)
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
