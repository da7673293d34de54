// quorvane serve: the metrics, the page and the history over HTTP, from a
// reading of the listing every 2 s.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <event2/event.h>

#include "command.h"
#include "defaults.h"
#include "events.h"
#include "history.h"
#include "http_server.h"
#include "nft.h"
#include "service.h"
#include "sources.h"

namespace serve {
namespace {

const char help[] =
	"usage: quorvane serve [--listen ADDR:PORT]... [--db FILE | --no-history]\n"
	"                      [--commit-interval SECONDS] [--quotas FILE] [--groups FILE]\n"
	"                      [--month-start DAY] [--enforce] [--on-event CMD] [--proc FILE]\n"
	"                      [--stats FILE]\n"
	"                      [--allow-host NAME]... [name files]\n"
	"\n"
	"Reads the listing every 2 s and serves, read-only over HTTP:\n"
	"  /             a page with the hosts, their rates charted, and the usage\n"
	"  /metrics      Prometheus metrics (text format 0.0.4)\n"
	"  /api/hosts    the hosts as 'quorvane list --json' gives them, with the\n"
	"                time of the reading and the table's figures (--stats)\n"
	"  /api/recent   the LAN's rates over the last 5 minutes (?mac=MAC: a host's)\n"
	"  /api/usage    the history: ?by=day|month|hour[&month_start=DAY][&mac=MAC]\n"
	"                [&group=1][&since=SECONDS] (by hour the last 48 h by default)\n"
	"  /api/quotas   this period's use and quota of each host (with --quotas)\n"
	"  /api/groups   each group's members, rates and counters (with groups)\n"
	"\n"
	"  --listen ADDR:PORT   where to listen (127.0.0.1:8497; [::1]:8497 for IPv6);\n"
	"                       anything but loopback makes the page public to the LAN;\n"
	"                       repeatable, to listen on several addresses at once\n"
	"  --db FILE            the history: bytes per host and hour, kept 45 days,\n"
	"                       then per day for 2 years (/var/lib/quorvane/history.db)\n"
	"  --no-history         keep no history\n"
	"  --commit-interval S  write the history every S seconds (600): a power cut\n"
	"                       loses at most that much; SIGTERM and SIGINT write it too\n"
	"  --quotas FILE        quotas per host and period (see quorvane(1)); SIGHUP\n"
	"                       reads it again, keeping the old one if the new is wrong\n"
	"  --groups FILE        'GROUP MEMBER...' lines, a member a MAC or a host name\n"
	"                       (/etc/quorvane/groups; none when it does not exist);\n"
	"                       SIGHUP reads it again, keeping the old one if the new\n"
	"                       is wrong\n"
	"  --month-start DAY    billing periods begin on this day of the month (1)\n"
	"  --on-event CMD       run CMD (split at blanks, no shell) on a host's 90 % and\n"
	"                       100 % of its quota, a host first seen and the table\n"
	"                       full: the event as JSON on its standard input and in\n"
	"                       QUORVANE_EVENT, _MAC, _NAME, _GROUP, _PERCENT, _JSON;\n"
	"                       one run at a time, killed after 10 s, failures logged\n"
	"  --enforce            put the quota file's actions (throttle, block) into\n"
	"                       effect through nftables (needs CAP_NET_ADMIN and nft);\n"
	"                       the rules outlive serve: 'quorvane enforce --clear'\n"
	"                       removes them\n"
	"  --allow-host NAME    answer requests for this host name too (repeatable; '*'\n"
	"                       for any); IP addresses, localhost and this machine's\n"
	"                       host name are always answered, other names get 421\n"
	"\n"
	"SIGHUP (systemctl reload) also reads the listing and the name files at once\n"
	"(as every 2 s).\n";

struct Options {
	std::vector<std::string> listen;
	std::string db = default_db;
	bool no_history = false;
	// Kept as text until parse() has checked the whole of it, as month_start is.
	std::string commit = "600";
	std::vector<std::string> hosts;
	std::string quotas, month_start = "1", groups, on_event;
	bool enforce = false;
	qv::Sources sources;

	// What the checked options give.
	std::vector<std::pair<std::string, uint16_t>> addrs;
	double interval = 0;
	int day = 1;
};

// Handed to each event callback as its arg. The pointers are borrowed from run(), whose objects
// must outlive the events.
struct Loop {
	Service *service;
	// Null with --no-history.
	History *history;
	event_base *base;
	std::string quotas; // the quota file, read again on SIGHUP
	std::string groups; // the groups file (empty: the default), the same
	bool saved = true; // false when the commit at exit failed
};

void on_tick(evutil_socket_t, short, void *arg)
{
	static_cast<Loop *>(arg)->service->tick();
}

// What a failed commit leaves unwritten, in words.
std::string unsaved_text(const Unsaved &u)
{
	std::string s = std::to_string(u.down) + " bytes down and " + std::to_string(u.up) +
			" up of " + std::to_string(u.hosts) + (u.hosts == 1 ? " host" : " hosts");
	if (u.since) {
		char when[32];
		std::tm tm{};
		localtime_r(&*u.since, &tm);
		std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
		s += std::string(" since ") + when;
	}
	return s;
}

// False when the commit failed; a failed commit keeps what it would have
// written for the next one.
bool commit(Loop *loop, bool at_exit)
{
	// No history, or nothing new in it, counts as success, so an exit in that state still gives
	// status 0.
	if (!loop->history || !loop->history->dirty())
		return true;
	try {
		loop->history->commit(std::time(nullptr));
		return true;
	} catch (const HistoryError &e) {
		// Asked after the failure, since the failed commit keeps its data and this describes what
		// is still waiting.
		Unsaved u = loop->history->unsaved();
		qv::complain(std::string("serve: ") + e.what() + (at_exit ? "; not saved: " : "; not saved yet: ") +
			     unsaved_text(u) + (at_exit ? "" : " (tried again at the next commit)"));
		return false;
	}
}

// The result is dropped, as a failure has been reported and the timer comes round again.
void on_commit(evutil_socket_t, short, void *arg) { commit(static_cast<Loop *>(arg), false); }

// A reload (systemctl reload): the listing and the name files are read now
// rather than at the next reading, then the groups and the quota file, whose
// host names they resolve.
void on_hangup(evutil_socket_t, short, void *arg)
{
	auto *loop = static_cast<Loop *>(arg);
	loop->service->tick();
	std::string e;
	// A failure here does not end the reload: the quota file is still read below. The success
	// message appears only for a file that was named, as an empty path stands for the default one.
	if (loop->service->load_groups(loop->groups, e)) {
		if (!loop->groups.empty())
			std::fprintf(stderr, "quorvane serve: read %s again\n", loop->groups.c_str());
	} else
		std::fprintf(stderr, "quorvane serve: %s; the groups read before stay in force\n",
			     e.c_str());
	if (loop->quotas.empty())
		return;
	if (loop->service->load_quotas(loop->quotas, e))
		std::fprintf(stderr, "quorvane serve: read %s again\n", loop->quotas.c_str());
	else
		std::fprintf(stderr, "quorvane serve: %s; the quotas read before stay in force\n",
			     e.c_str());
}

// libevent calls this from the loop and not inside the signal handler itself, so it may allocate,
// write the history and print.
void on_signal(evutil_socket_t, short, void *arg)
{
	auto *loop = static_cast<Loop *>(arg);
	// Kept for run(), which turns a failed last commit into exit status 1.
	loop->saved = commit(loop, true);
	// Makes event_base_dispatch() in run() return once this callback is done.
	event_base_loopbreak(loop->base);
}

// The command line read and checked, complaining of what is wrong.
bool parse(const std::vector<std::string> &argv, Options &o)
{
	qv::Args args;
	args.values("--listen", &o.listen);
	args.value("--db", &o.db);
	args.flag("--no-history", &o.no_history);
	args.value("--commit-interval", &o.commit);
	args.values("--allow-host", &o.hosts);
	args.value("--quotas", &o.quotas);
	args.value("--groups", &o.groups);
	args.value("--on-event", &o.on_event);
	args.value("--month-start", &o.month_start);
	args.flag("--enforce", &o.enforce);
	o.sources.add_options(args);
	if (std::string e = args.parse(argv, nullptr); !e.empty()) {
		qv::complain(e + " (see 'quorvane serve --help')");
		return false;
	}
	// The default address is added only when none was given, so --listen replaces it rather than
	// adding to it.
	if (o.listen.empty())
		o.listen.push_back(default_listen);
	for (const auto &l : o.listen) {
		std::string addr;
		uint16_t port = 0;
		if (!parse_listen(l, addr, port)) {
			qv::complain("--listen needs ADDR:PORT, such as 127.0.0.1:8497 or [::1]:8497");
			return false;
		}
		o.addrs.emplace_back(addr, port);
	}
	char *end = nullptr;
	o.interval = std::strtod(o.commit.c_str(), &end);
	// Trailing text, as in 600s, leaves *end set. !(interval > 0) also refuses NaN, which a test
	// for interval <= 0 would let through.
	if (o.commit.empty() || *end || !(o.interval > 0) || o.interval > 86400) {
		qv::complain("--commit-interval needs a number of seconds, up to 86400");
		return false;
	}
	char *day_end = nullptr;
	long day = std::strtol(o.month_start.c_str(), &day_end, 10);
	// A number too large for long comes back from strtol as its largest or smallest value, so the
	// range check refuses it as well.
	if (o.month_start.empty() || *day_end || day < 1 || day > 31) {
		qv::complain("--month-start takes a day of the month, 1 to 31");
		return false;
	}
	o.day = (int)day;
	// Quotas are judged by the use that the history adds up. As --enforce needs --quotas, this
	// rules out --enforce without a history too.
	if (!o.quotas.empty() && o.no_history) {
		qv::complain("--quotas needs the history: not with --no-history");
		return false;
	}
	if (o.enforce && o.quotas.empty()) {
		qv::complain("--enforce needs --quotas: the quota file says what to enforce");
		return false;
	}
	return true;
}

// The history file opened (its folder made where it is the default one);
// false, having complained, when it cannot be.
bool open_history(const Options &o, std::unique_ptr<History> &history)
{
	// history stays null, which run() passes on and commit() takes as nothing to write.
	if (o.no_history)
		return true;
	// The result is not looked at, because the folder is there already on most starts; if it could
	// not be made, opening the file below fails and reports it.
	if (o.db == default_db)
		mkdir(default_db_dir, 0755);
	try {
		history = std::make_unique<History>(o.db);
	} catch (const HistoryError &e) {
		qv::complain(e.what());
		return false;
	}
	for (const auto &w : history->load_warnings())
		qv::complain("warning: " + w);
	return true;
}

// The host names a request may name: the --allow-host ones and this
// machine's.
std::vector<std::string> host_names(const Options &o)
{
	std::vector<std::string> names = o.hosts;
	// Zeroed, and one byte longer than gethostname() is told, so the name ends in a zero even when
	// it is cut short.
	char name[256] = "";
	if (gethostname(name, sizeof name - 1) == 0 && name[0])
		names.push_back(name);
	return names;
}

using Event = std::unique_ptr<event, void (*)(event *)>;

// The loop's events: a reading every 2 s, a commit every interval, and the
// signals.
std::vector<Event> loop_events(event_base *base, Loop &loop, double interval)
{
	std::vector<Event> events;
	auto add = [&](event *e, const timeval *every) {
		// The vector owns the events, and event_free() takes an event out of the loop, so the
		// caller must hold the vector for as long as the loop runs.
		events.emplace_back(e, event_free);
		event_add(e, every);
	};
	timeval two{2, 0};
	// Splits the seconds into whole ones and microseconds: 2.5 gives 2 and 500000.
	timeval each{(time_t)interval, (suseconds_t)((interval - (time_t)interval) * 1e6)};
	// -1 means no file descriptor, only the timer; EV_PERSIST arms it again after each run, where
	// it would otherwise fire once.
	add(event_new(base, -1, EV_PERSIST, on_tick, &loop), &two);
	add(event_new(base, -1, EV_PERSIST, on_commit, &loop), &each);
	// A signal event has no timeout: it waits until the signal comes.
	add(evsignal_new(base, SIGTERM, on_signal, &loop), nullptr);
	add(evsignal_new(base, SIGINT, on_signal, &loop), nullptr);
	// Name files are read at every reading; SIGHUP reads them and the quota file.
	add(evsignal_new(base, SIGHUP, on_hangup, &loop), nullptr);
	return events;
}

// Where it listens, and a warning when that is not loopback.
void announce(const std::string &addr, uint16_t port)
{
	if (addr.rfind("127.", 0) != 0 && addr != "::1" && addr != "localhost")
		std::fprintf(stderr, "quorvane serve: %s is not loopback: whoever reaches it sees "
				     "every host's traffic\n",
			     addr.c_str());
	std::fprintf(stderr, "quorvane serve: listening on http://%s/\n",
		     (addr.find(':') != std::string::npos ? "[" + addr + "]:" : addr + ":")
			     .append(std::to_string(port))
			     .c_str());
}

// Sets everything up, then stays in the event loop until a signal ends it. Gives 2 for a wrong
// command line, 1 when the start or the last commit fails, else 0. Locals are destroyed in reverse
// order, so the events, the runner and the servers go before the event base they use, and the
// history goes last; keep the declarations in this order.
int run(const std::vector<std::string> &argv)
{
	Options o;
	if (!parse(argv, o))
		return 2;
	std::unique_ptr<History> history;
	if (!open_history(o, history))
		return 1;
	// A client that closes its connection early would otherwise end the whole process at the next
	// write to it; with the signal ignored, the write fails with EPIPE instead.
	std::signal(SIGPIPE, SIG_IGN);
	Service service(o.sources, history.get());
	service.set_month_start(o.day);
	// The first reading comes before the groups and quotas, the same order as on_hangup(), and
	// before any request can be answered.
	service.tick();
	// Ends the start, unlike at a reload, where the groups read before can stay in force.
	if (std::string e; !service.load_groups(o.groups, e)) {
		qv::complain(e);
		return 1;
	}
	if (!o.quotas.empty()) {
		std::string e;
		if (!service.load_quotas(o.quotas, e)) {
			qv::complain(e);
			return 1;
		}
	}

	std::unique_ptr<event_base, void (*)(event_base *)> base(event_base_new(), event_base_free);
	if (!base) {
		qv::complain("serve: cannot start the event loop");
		return 1;
	}
	HttpLimits limits;
	limits.host_names = host_names(o);
	std::vector<std::unique_ptr<HttpServer>> servers;
	try {
		// Each server shares the one event base, so requests, readings and commits take turns on a
		// single thread. The handler refers to service, which must outlive the servers.
		for (const auto &[addr, port] : o.addrs)
			servers.push_back(std::make_unique<HttpServer>(
				base.get(), addr, port,
				[&](const HttpRequest &r) { return service.handle(r); }, limits));
	} catch (const std::exception &e) {
		qv::complain(std::string("serve: ") + e.what());
		return 1;
	}
	// Comes after the quota file is loaded and the servers are made, so a start that fails on
	// either returns without having asked for any nftables rules.
	if (o.enforce) {
		std::string e;
		if (!service.enforce(nft_program(), e)) {
			qv::complain("serve: " + e);
			return 1;
		}
	}
	std::unique_ptr<EventRunner> runner;
	if (!o.on_event.empty()) {
		runner = std::make_unique<EventRunner>(base.get(), o.on_event);
		// A command of nothing but blanks has no words, so the warning then shows the option's
		// text as it was given.
		const std::string &program = runner->argv().empty() ? o.on_event : runner->argv()[0];
		// Only a name with a slash is a path that access() can check here; a bare name is left to
		// be found when an event runs it.
		if (runner->argv().empty() ||
		    (program.find('/') != std::string::npos && access(program.c_str(), X_OK) != 0))
			qv::complain("serve: warning: --on-event: cannot run " + program +
				     ": each event will say so");
		// Set after the first reading and the loading of the quotas, so nothing before this line
		// can start the command.
		service.set_events(runner.get());
	}
	Loop loop{&service, history.get(), base.get(), o.quotas, o.groups};
	auto events = loop_events(base.get(), loop, o.interval);
	for (const auto &[addr, port] : o.addrs)
		announce(addr, port);
	// Blocks until on_signal() breaks the loop, by which time the last commit has been tried.
	event_base_dispatch(base.get());
	return loop.saved ? 0 : 1;
}

const qv::Command command{
	"serve", "the metrics, a web page and the usage history over HTTP", help, run};
// Globals in one source file are initialised from top to bottom, so command must stay above the
// registrar that takes it.
const qv::CommandRegistrar registrar(command);

} // namespace
} // namespace serve
