// quorvane top: the hosts, refreshed every 2 s (the module's sampling
// period), on any VT100-like terminal: a serial console, an ssh session.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "command.h"
#include "sources.h"
#include "top_frame.h"

namespace qv {
namespace {

const char help[] =
	"usage: quorvane top [--sort FIELD] [--reverse] [--raw] [SOURCES]\n"
	"\n"
	"The hosts as 'quorvane list' shows them, refreshed every 2 seconds, with\n"
	"the LAN's totals at the top. Keys: s sorts by the next field, r reverses\n"
	"the order, q quits (so do Ctrl-C and SIGTERM; the terminal is restored).\n"
	"Fields and columns are those of 'quorvane list --help'.\n"
	"\n"
	"Sources:\n";

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t resized = 0;

void on_stop(int sig) { stop_signal = sig; }
void on_resize(int) { resized = 1; }

void put(const std::string &s)
{
	size_t off = 0;
	while (off < s.size()) {
		ssize_t n = write(STDOUT_FILENO, s.data() + off, s.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		off += size_t(n);
	}
}

// Puts the terminal in a mode that hands over keys one by one without
// echo, and hides the cursor; the destructor puts everything back.
class TerminalMode {
public:
	TerminalMode()
	{
		if (tcgetattr(STDIN_FILENO, &saved_) != 0)
			return;
		termios raw = saved_;
		raw.c_lflag &= ~(ICANON | ECHO);
		raw.c_cc[VMIN] = 0;
		raw.c_cc[VTIME] = 0;
		ok_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
		put("\x1b[?25l\x1b[H\x1b[2J");
	}
	~TerminalMode()
	{
		// Cursor shown, attributes reset, below the last frame.
		put("\x1b[0m\x1b[?25h\r\n");
		if (ok_)
			tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
	}
	bool ok() const { return ok_; }
	TerminalMode(const TerminalMode &) = delete;
	TerminalMode &operator=(const TerminalMode &) = delete;

private:
	termios saved_{};
	bool ok_ = false;
};

struct SignalSetup {
	sigset_t blocked, previous;
	struct sigaction old_int, old_term, old_hup, old_winch;
	SignalSetup()
	{
		struct sigaction sa {};
		sa.sa_handler = on_stop;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGINT, &sa, &old_int);
		sigaction(SIGTERM, &sa, &old_term);
		sigaction(SIGHUP, &sa, &old_hup);
		sa.sa_handler = on_resize;
		sigaction(SIGWINCH, &sa, &old_winch);
		// Delivered only inside ppoll, so none is lost between a check
		// of the flags and the wait.
		sigemptyset(&blocked);
		for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH})
			sigaddset(&blocked, s);
		sigprocmask(SIG_BLOCK, &blocked, &previous);
	}
	~SignalSetup()
	{
		sigaction(SIGINT, &old_int, nullptr);
		sigaction(SIGTERM, &old_term, nullptr);
		sigaction(SIGHUP, &old_hup, nullptr);
		sigaction(SIGWINCH, &old_winch, nullptr);
		sigprocmask(SIG_SETMASK, &previous, nullptr);
	}
};

int64_t now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void terminal_size(TopView &view)
{
	winsize ws;
	if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
		view.width = ws.ws_col;
		view.height = ws.ws_row;
	}
}

void draw(const std::vector<std::string> &lines)
{
	std::string out = "\x1b[H";
	for (size_t i = 0; i < lines.size(); i++) {
		if (i)
			out += "\r\n";
		if (i == header_line)
			out += "\x1b[7m" + lines[i] + "\x1b[0m";
		else
			out += lines[i];
		out += "\x1b[K";
	}
	// Nothing is written in the last column of the last line, so the
	// screen never scrolls.
	out += "\x1b[J";
	put(out);
}

int loop(const Sources &sources, TopView view)
{
	SignalSetup signals;
	TerminalMode mode;
	std::vector<Host> hosts;
	int64_t next = 0;
	bool redraw = true;
	while (!stop_signal) {
		if (now_ms() >= next) {
			std::string why;
			auto fresh = load_hosts(sources, &why);
			view.problem = why;
			if (fresh)
				hosts = std::move(*fresh);
			next = now_ms() + 2000;
			redraw = true;
		}
		if (resized) {
			resized = 0;
			put("\x1b[2J");
			redraw = true;
		}
		if (redraw) {
			terminal_size(view);
			draw(render_top_frame(hosts, view));
			redraw = false;
		}
		pollfd p{STDIN_FILENO, POLLIN, 0};
		int64_t wait = next - now_ms();
		timespec ts{time_t(wait > 0 ? wait / 1000 : 0), long(wait > 0 ? wait % 1000 : 0) * 1000000};
		int r = ppoll(&p, 1, &ts, &signals.previous);
		if (r < 0 && errno != EINTR)
			break;
		if (r > 0) {
			if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
				break;
			char keys[16];
			ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
			if (n == 0)
				break;
			for (ssize_t i = 0; i < n; i++) {
				char k = keys[i];
				if (k == 'q' || k == 'Q')
					return 0;
				if (k == 's' || k == 'S') {
					size_t at = 0;
					while (at < sort_names.size() && sort_names[at].field != view.sort)
						at++;
					view.sort = sort_names[(at + 1) % sort_names.size()].field;
					redraw = true;
				} else if (k == 'r' || k == 'R') {
					view.reverse = !view.reverse;
					redraw = true;
				}
			}
		}
	}
	return 0;
}

int run(const std::vector<std::string> &argv)
{
	Sources sources;
	TopView view;
	std::string sort = "rate";
	Args args;
	sources.add_options(args);
	args.value("--sort", &sort);
	args.flag("--reverse", &view.reverse);
	args.flag("--raw", &view.raw);
	if (std::string e = args.parse(argv, nullptr); !e.empty()) {
		complain(e + " (see 'quorvane top --help')");
		return 2;
	}
	auto field = parse_sort_field(sort);
	if (!field) {
		complain("cannot sort by '" + sort + "' (see 'quorvane list --help')");
		return 2;
	}
	view.sort = *field;
	if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
		complain("top needs a terminal; 'quorvane list' prints the table once");
		return 1;
	}
	// The first read tells at once when the module is not loaded.
	if (!load_hosts(sources))
		return 1;
	loop(sources, view);
	if (stop_signal) {
		// Terminal restored: end as the signal would have ended us.
		int sig = stop_signal;
		std::signal(sig, SIG_DFL);
		raise(sig);
	}
	return 0;
}

const std::string help_text = std::string(help) + sources_help;
const Command command{"top", "the hosts, live", help_text.c_str(), run};
CommandRegistrar registrar(command);

} // namespace
} // namespace qv
