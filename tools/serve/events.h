// serve --on-event CMD: a command run on what a person wants to hear of (a
// quota threshold crossed, a host first seen, the table full), without a
// monitoring stack. CMD is split at blanks into a program and its
// arguments and run without a shell; the event goes to its standard input
// as one line of JSON and into QUORVANE_EVENT, QUORVANE_MAC, QUORVANE_NAME,
// QUORVANE_GROUP, QUORVANE_PERCENT and QUORVANE_JSON. One run at a time, the
// others waiting in a queue of their own (a full queue drops the newest,
// once said); a run is killed after its time limit, its output read and
// thrown away (the first line kept for the log), its failures logged, and
// none of it ever stops serve.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

struct event_base;
struct event;

namespace serve {

class EventRunner {
public:
	// log receives each line to say (serve's standard error by default).
	EventRunner(event_base *base, const std::string &command,
		    std::function<void(const std::string &)> log = {});
	~EventRunner();
	EventRunner(const EventRunner &) = delete;
	EventRunner &operator=(const EventRunner &) = delete;

	// The program and its arguments; empty when the command has none.
	const std::vector<std::string> &argv() const { return argv_; }

	// Queues an event (an object with at least "event"), run when the one
	// before has finished.
	void post(nlohmann::ordered_json event);

	// A run's limit (10 s) and the queue's length (64).
	void set_limit(std::chrono::milliseconds limit) { limit_ = limit; }
	static constexpr size_t max_queued = 64;

	bool busy() const { return pid_ > 0; }
	size_t queued() const { return queue_.size(); }

private:
	void start_next();
	void finish(int status);
	void check_exit();
	static void on_output(int fd, short what, void *arg);
	static void on_timer(int fd, short what, void *arg);

	event_base *base_;
	std::vector<std::string> argv_;
	std::function<void(const std::string &)> log_;
	std::chrono::milliseconds limit_{10000};
	std::deque<nlohmann::ordered_json> queue_;
	bool said_full_ = false;
	pid_t pid_ = -1;
	int out_ = -1; // the run's standard output and error, read here
	bool eof_ = false, killed_ = false;
	std::string first_line_;
	uint64_t output_bytes_ = 0;
	std::string running_; // the event's name, for the log
	std::chrono::steady_clock::time_point started_;
	event *output_event_ = nullptr, *timer_ = nullptr;
};

} // namespace serve
