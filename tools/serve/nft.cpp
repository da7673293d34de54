/*
 * Finds the nft program and runs it with a script on its standard input, collecting its output in
 * the same loop so that neither side stalls the other. The run takes the program's path as an
 * argument and does no search of its own. The privilege check stands apart: it asks the kernel,
 * not nft.
 */
#include "nft.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "unique_fd.h"

extern char **environ;

namespace serve {

std::string nft_program()
{
	// A non-empty variable is final: if its file cannot be executed the result is empty, and PATH
	// is not tried.
	if (const char *p = std::getenv("QUORVANE_NFT"); p && *p)
		return access(p, X_OK) == 0 ? p : "";
	std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
	path += ":/usr/sbin:/sbin";
	size_t i = 0;
	while (i <= path.size()) {
		size_t j = path.find(':', i);
		if (j == std::string::npos)
			j = path.size();
		std::string dir = path.substr(i, j - i);
		i = j + 1;
		// Empty and relative entries are skipped, so the program found does not depend on the
		// current directory.
		if (dir.empty() || dir[0] != '/')
			continue;
		std::string p = dir + "/nft";
		if (access(p.c_str(), X_OK) == 0)
			return p;
	}
	return {};
}

namespace {

// The first line nft wrote that says what is wrong.
std::string first_error(const std::string &out)
{
	size_t at = out.find("Error:");
	std::string line = out.substr(at == std::string::npos ? 0 : at);
	line = line.substr(0, line.find('\n'));
	return line.empty() ? "no reason given" : line;
}

} // namespace

bool nft_run(const std::string &program, const std::string &script, std::string &error)
{
	int in[2], err[2];
	if (pipe2(in, O_CLOEXEC) != 0)
		return error = std::string("cannot make a pipe: ") + std::strerror(errno), false;
	if (pipe2(err, O_CLOEXEC) != 0) {
		close(in[0]);
		close(in[1]);
		return error = std::string("cannot make a pipe: ") + std::strerror(errno), false;
	}
	qv::UniqueFd to(in[1]), from(err[0]);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, in[0], 0);
	posix_spawn_file_actions_adddup2(&fa, err[1], 1);
	posix_spawn_file_actions_adddup2(&fa, err[1], 2);
	const char *argv[] = {program.c_str(), "-f", "-", nullptr};
	pid_t pid = 0;
	int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
	posix_spawn_file_actions_destroy(&fa);
	// The child has its own copies. With err[1] left open here, read would never report the end of
	// nft's output.
	close(in[0]);
	close(err[1]);
	if (rc != 0)
		return error = "cannot run " + program + ": " + std::strerror(rc), false;
	// A blocking write of a script larger than the pipe could hang while nft waits for its own
	// output to be read.
	fcntl(to.get(), F_SETFL, O_NONBLOCK);
	size_t sent = 0;
	std::string said;
	std::time_t until = std::time(nullptr) + 10;
	bool reading = true;
	while (reading && std::time(nullptr) < until) {
		pollfd p[2] = {{from.get(), POLLIN, 0}, {to.get(), POLLOUT, 0}};
		int n = poll(p, 2, 1000); // a closed input (-1) is left out
		if (n < 0 && errno != EINTR)
			break;
		if (to.get() >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
			ssize_t w = write(to.get(), script.data() + sent, script.size() - sent);
			if (w > 0)
				sent += size_t(w);
			// After any other write error the rest is given up, and the loop goes on collecting
			// what nft says.
			if (w < 0 && errno != EAGAIN && errno != EINTR)
				sent = script.size();
			if (sent == script.size())
				to = qv::UniqueFd();
		}
		if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
			char buf[4096];
			ssize_t r = read(from.get(), buf, sizeof buf);
			// Once 64 KiB are kept, further output is read but dropped, so nft cannot block on a
			// full pipe.
			if (r > 0 && said.size() < 65536)
				said.append(buf, size_t(r));
			else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
				reading = false;
		}
	}
	// Still reading means no end of output was seen; the kill lets waitpid below return.
	if (reading)
		kill(pid, SIGKILL);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (reading) {
		error = program + " took more than 10 s";
		return false;
	}
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return true;
	error = first_error(said);
	return false;
}

bool has_net_admin()
{
	__user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2]{};
	if (syscall(SYS_capget, &head, data) != 0)
		return false;
	return data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32));
}

} // namespace serve
