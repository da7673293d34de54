// Runs the quorvane program as a user would: its own process, standard
// output and error captured, no terminal.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qvtest {

struct Ran {
	int status = -1; // exit status, or 128 + signal
	std::string out, err;
};

struct RunOptions {
	std::string dir = ".";
	std::vector<std::string> env = {"COLUMNS=80"};
	int uid = -1; // run as this user (needs root)
	const char *program = QUORVANE_BIN;
	unsigned alarm_seconds = 20; // a command that hangs dies of SIGALRM (status 142)
};

inline Ran run_quorvane(const std::vector<std::string> &args, const RunOptions &o = {})
{
	int out[2], err[2];
	if (pipe(out) || pipe(err))
		return {};
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		close(out[0]);
		close(err[0]);
		if (chdir(o.dir.c_str()) != 0)
			_exit(126);
		if (o.uid >= 0 && (setgid(o.uid) != 0 || setuid(o.uid) != 0))
			_exit(126);
		alarm(o.alarm_seconds); // kept across execve
		std::vector<char *> argv{const_cast<char *>(o.program)};
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		std::vector<char *> envp;
		for (const auto &e : o.env)
			envp.push_back(const_cast<char *>(e.c_str()));
		envp.push_back(nullptr);
		execve(o.program, argv.data(), envp.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	Ran r;
	pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	int open_fds = 2;
	while (open_fds > 0) {
		if (poll(p, 2, -1) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[4096];
			ssize_t n = read(p[i].fd, buf, sizeof buf);
			if (n > 0) {
				(i ? r.err : r.out).append(buf, n);
			} else {
				close(p[i].fd);
				p[i].fd = -1;
				open_fds--;
			}
		}
	}
	int ws;
	waitpid(pid, &ws, 0);
	r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
	return r;
}

} // namespace qvtest
