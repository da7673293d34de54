/*
 * Runs an external command once per queued event, driven by a libevent loop. post() queues,
 * start_next() forks the command with pipes on its standard streams, on_output() drains what it
 * prints, and finish() logs the outcome and starts the next. A positive pid_ marks a run in
 * progress and is what keeps runs from overlapping. One timer serves both as the time limit and,
 * once the output has ended, as the poll for the exit. The event base must outlive the runner,
 * whose destructor frees events registered on it.
 */
#include "events.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <event2/event.h>

#include "sanitise.h"

extern char **environ;

namespace serve {
namespace {

// How often a run that closed its output is looked at until it exits.
constexpr timeval check_every{0, 50000};

// Strings come out without JSON quotes and null as empty text; other values keep their JSON form,
// so the number 80 becomes "80".
std::string text_of(const nlohmann::ordered_json &v)
{
	if (v.is_null())
		return "";
	if (v.is_string())
		return v.get<std::string>();
	return v.dump();
}

} // namespace

EventRunner::EventRunner(event_base *base, const std::string &command,
			 std::function<void(const std::string &)> log)
	: base_(base), log_(std::move(log))
{
	if (!log_)
		log_ = [](const std::string &line) {
			std::fprintf(stderr, "quorvane serve: %s\n", line.c_str());
		};
	// Quotes have no meaning here: sh -c "a b" gives four arguments, the last two being "a and b"
	// with their quote marks kept.
	for (size_t i = 0; i < command.size();) {
		while (i < command.size() && (command[i] == ' ' || command[i] == '\t'))
			i++;
		size_t start = i;
		while (i < command.size() && command[i] != ' ' && command[i] != '\t')
			i++;
		if (i > start)
			argv_.push_back(command.substr(start, i - start));
	}
	timer_ = evtimer_new(base_, on_timer, this);
}

EventRunner::~EventRunner()
{
	if (pid_ > 0) {
		// The negative pid addresses the whole process group. The wait after it reaps the child,
		// so no zombie remains.
		kill(-pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	if (output_event_)
		event_free(output_event_);
	if (timer_)
		event_free(timer_);
	if (out_ >= 0)
		close(out_);
}

void EventRunner::post(nlohmann::ordered_json event)
{
	if (argv_.empty())
		return;
	if (queue_.size() >= max_queued) {
		if (!said_full_)
			log_("event " + text_of(event["event"]) + " dropped: " +
			     std::to_string(max_queued) + " events wait for the command already");
		said_full_ = true;
		return;
	}
	// Room in the queue again, so the next time it fills is logged anew.
	said_full_ = false;
	queue_.push_back(std::move(event));
	if (pid_ <= 0)
		start_next();
}

void EventRunner::start_next()
{
	// A launch that fails leaves pid_ unset, so the loop logs it, gives up that event and tries
	// the next one.
	while (pid_ <= 0 && !queue_.empty()) {
		nlohmann::ordered_json ev = std::move(queue_.front());
		queue_.pop_front();
		// With the replace handler, invalid UTF-8 in a string becomes a replacement character; the
		// default handler would throw.
		std::string json =
			ev.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
		running_ = text_of(ev["event"]);
		// The environment: serve's, and the event's fields.
		std::vector<std::string> env_text;
		// Inherited QUORVANE_ variables are left out, so the command cannot see a stale value or
		// two entries with one name.
		for (char **e = environ; *e; e++)
			if (std::strncmp(*e, "QUORVANE_", 9) != 0)
				env_text.emplace_back(*e);
		const std::pair<const char *, const char *> vars[] = {
			{"QUORVANE_EVENT", "event"}, {"QUORVANE_MAC", "mac"},
			{"QUORVANE_NAME", "name"},   {"QUORVANE_GROUP", "group"},
			{"QUORVANE_PERCENT", "percent"}};
		for (const auto &[var, key] : vars)
			env_text.push_back(std::string(var) + "=" +
					   (ev.contains(key) ? text_of(ev[key]) : std::string()));
		env_text.push_back("QUORVANE_JSON=" + json.substr(0, json.size() - 1));
		// These pointers lead into the strings of env_text, so they are taken only once it is
		// complete: a later push_back could move the strings.
		std::vector<char *> envp, args;
		for (std::string &e : env_text)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		for (std::string &a : argv_)
			args.push_back(a.data());
		args.push_back(nullptr);

		int in[2], out[2];
		// Close-on-exec keeps the original pipe ends out of the command, which gets the copies
		// made by dup2.
		if (pipe2(in, O_CLOEXEC) != 0) {
			log_(std::string("event ") + running_ + ": no pipe: " + std::strerror(errno));
			continue;
		}
		if (pipe2(out, O_CLOEXEC) != 0) {
			log_(std::string("event ") + running_ + ": no pipe: " + std::strerror(errno));
			close(in[0]);
			close(in[1]);
			continue;
		}
		pid_t pid = fork();
		if (pid == 0) {
			// A process group of its own, so that a kill reaches what it
			// started too.
			setpgid(0, 0);
			dup2(in[0], 0);
			dup2(out[1], 1);
			dup2(out[1], 2);
			// Blocked and ignored signals survive an exec, so both are reset for the command.
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			signal(SIGPIPE, SIG_DFL);
			execve(args[0], args.data(), envp.data());
			// Not a path: looked for in PATH.
			if (std::strchr(args[0], '/') == nullptr)
				execvpe(args[0], args.data(), envp.data());
			// Descriptor 2 is the output pipe by now, so this message arrives as the run's first
			// line and is logged with exit status 127.
			dprintf(2, "cannot run %s: %s\n", args[0], std::strerror(errno));
			_exit(127);
		}
		close(in[0]);
		// While the parent held this write end open, reading the output would never reach its end.
		close(out[1]);
		if (pid < 0) {
			log_(std::string("event ") + running_ + ": cannot start the command: " +
			     std::strerror(errno));
			close(in[1]);
			close(out[0]);
			continue;
		}
		// Set on both sides of the fork, so the group exists whichever process runs first.
		setpgid(pid, pid);
		pid_ = pid;
		// The event is small: the pipe holds it whole. A command that does
		// not read it loses nothing here.
		fcntl(in[1], F_SETFL, O_NONBLOCK);
		ssize_t n = write(in[1], json.data(), json.size());
		(void)n;
		// Closing gives the command an end of file after the one JSON line.
		close(in[1]);
		out_ = out[0];
		fcntl(out_, F_SETFL, O_NONBLOCK);
		eof_ = killed_ = false;
		first_line_.clear();
		output_bytes_ = 0;
		started_ = std::chrono::steady_clock::now();
		output_event_ = event_new(base_, out_, EV_READ | EV_PERSIST, on_output, this);
		event_add(output_event_, nullptr);
		timeval limit{(time_t)(limit_.count() / 1000), (suseconds_t)(limit_.count() % 1000 * 1000)};
		evtimer_add(timer_, &limit);
	}
}

void EventRunner::on_output(int fd, short, void *arg)
{
	auto *r = static_cast<EventRunner *>(arg);
	char buf[16384];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0) {
			// Only the first 512 bytes are stored, but all are counted: reads of 300 and 400 bytes
			// store 300 and then 212.
			if (r->output_bytes_ < 512) {
				std::string_view got(buf, (size_t)n);
				r->first_line_.append(got.substr(0, 512 - r->output_bytes_));
			}
			r->output_bytes_ += (uint64_t)n;
			continue;
		}
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			return;
		// The end of its output: it has exited, or closed it and goes on.
		event_del(r->output_event_);
		r->eof_ = true;
		r->check_exit();
		return;
	}
}

void EventRunner::on_timer(int, short, void *arg)
{
	auto *r = static_cast<EventRunner *>(arg);
	if (r->pid_ <= 0)
		return;
	// The timer also fires for exit polls, so the elapsed time decides whether the limit is
	// reached.
	if (std::chrono::steady_clock::now() - r->started_ >= r->limit_ && !r->killed_) {
		kill(-r->pid_, SIGKILL);
		r->killed_ = true;
	}
	r->check_exit();
}

void EventRunner::check_exit()
{
	if (pid_ <= 0)
		return;
	int status = 0;
	// After SIGKILL the exit is imminent, so waiting for it is brief; otherwise the event loop
	// must not be held up.
	pid_t got = waitpid(pid_, &status, killed_ ? 0 : WNOHANG);
	if (got == pid_) {
		finish(status);
		return;
	}
	// Still running: looked at again soon once its output has ended, else
	// at its limit (a timer may fire a little early).
	auto left = std::chrono::duration_cast<std::chrono::microseconds>(
		limit_ - (std::chrono::steady_clock::now() - started_));
	// With 7.2 s left, the next look comes in 7.2 s while output is open, or in 50 ms once it has
	// ended. The floor of 1 ms avoids a zero or negative delay.
	timeval t{0, 1000};
	if (left.count() > 1000)
		t = timeval{(time_t)(left.count() / 1000000), (suseconds_t)(left.count() % 1000000)};
	if (eof_ && (t.tv_sec > 0 || t.tv_usec > check_every.tv_usec))
		t = check_every;
	evtimer_add(timer_, &t);
}

void EventRunner::finish(int status)
{
	evtimer_del(timer_);
	if (output_event_) {
		// The event is freed before its descriptor is closed, so libevent never watches a closed
		// or reused number.
		event_free(output_event_);
		output_event_ = nullptr;
	}
	close(out_);
	out_ = -1;
	pid_ = -1;
	std::string line = first_line_.substr(0, first_line_.find('\n'));
	std::string said = line.empty() ? "" : ": " + qv::sanitise(line, 200);
	std::string what = "event " + running_ + ": " + argv_[0];
	// Tested first, because a run killed at its limit also counts as ended by a signal. A limit of
	// 10000 reads "10 s", one of 1500 "1500 ms".
	if (killed_)
		log_(what + " killed after " +
		     (limit_.count() % 1000 ? std::to_string(limit_.count()) + " ms"
					    : std::to_string(limit_.count() / 1000) + " s") +
		     said);
	else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
		log_(what + " exited " + std::to_string(WEXITSTATUS(status)) + said);
	else if (WIFSIGNALED(status))
		log_(what + " killed by signal " + std::to_string(WTERMSIG(status)) + said);
	if (output_bytes_ > 65536)
		log_(what + " wrote " + std::to_string(output_bytes_) +
		     " bytes of output, thrown away");
	// Comes last, since a new run overwrites running_, first_line_ and output_bytes_, which the
	// messages above use.
	start_next();
}

} // namespace serve
