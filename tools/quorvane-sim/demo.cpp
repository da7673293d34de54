// The demo gateway: br-lan with five LAN hosts of different habits, driven
// in 100 ms steps of simulated time. Every step's traffic is a fixed
// function of the step, so every run prints the same.
#include "demo.h"

#include <chrono>
#include <iterator>
#include <ostream>
#include <sstream>
#include <thread>

#include "plot.h"
#include "script.h"
#include "kernel_run.h"

namespace sim {
namespace {

constexpr uint64_t STEP_MS = 100;
constexpr uint64_t LISTING_MS = 2000;
constexpr unsigned MAX_SECONDS = 24 * 3600;
const char GATEWAY[] = "02:00:00:00:00:01";

struct Host {
	const char *mac;
	const char *ip;
	const char *habit;
};

const Host downloader{"02:00:00:00:00:10", "192.168.1.10", "downloads heavily, in waves"};
const Host uploader{"02:00:00:00:00:20", "192.168.1.20", "uploads at a steady rate"};
const Host idle{"02:00:00:00:00:30", "192.168.1.30", "speaks once, then stays idle"};
const Host wireless{"02:00:00:00:00:40", "192.168.1.40",
		    "browses in bursts, from behind the wireless port ra0"};
const Host phone{"02:00:00:00:00:50", "192.168.1.50",
		 "streams; deleted through /proc/quorvane mid-run, comes back"};
const Host *const hosts[] = {&downloader, &uploader, &idle, &wireless, &phone};
// Has no neighbour entry: the gateway's packet to it is logged, not counted.
const char UNRESOLVED[] = "192.168.1.60";

// Packets per 100 ms that the downloader receives, one value per second.
const unsigned download_wave[] = {10, 25, 50, 80, 80, 80, 60, 40, 20, 10};

class Demo {
public:
	Demo(const DemoOptions &o, std::ostream &out) : opts_(o), out_(out) {}

	void run()
	{
		intro();
		std::ostringstream discard;
		s_.run("dev br-lan", discard);
		s_.run("dev ra0", discard);
		for (const Host *h : hosts)
			s_.run(std::string("neigh ") + h->ip + " " + h->mac + " dev br-lan",
			       discard);
		s_.run("load", out_);

		uint64_t end = uint64_t(opts_.seconds) * 1000;
		uint64_t delete_at = end * 2 / 5 / STEP_MS * STEP_MS;
		auto start = std::chrono::steady_clock::now();
		uint64_t listed = 0;
		for (uint64_t k = 0; k * STEP_MS < end; k++) {
			uint64_t t = k * STEP_MS;
			if (t == delete_at && t)
				remove(phone, t);
			traffic(k);
			s_.advance(STEP_MS);
			t += STEP_MS;
			if (t % LISTING_MS == 0) {
				listing(t);
				listed = t;
			}
			if (opts_.realtime) {
				out_.flush();
				std::this_thread::sleep_until(start + std::chrono::milliseconds(t));
			}
		}
		if (listed != end)
			listing(end);
		out_ << "--- t=" << format_seconds(end) << ": unload ---\n";
		s_.run("unload", out_);
		out_ << "--- kernel log ---\n";
		s_.run("dmesg", out_);
		if (!opts_.plot.empty())
			write_svg(opts_.plot, rates_.chart("quorvane demo", "time (s)"));
	}

private:
	void intro()
	{
		out_ << "quorvane-sim demo: a gateway " << GATEWAY << " on br-lan with "
		     << std::size(hosts) << " LAN hosts, " << opts_.seconds
		     << " s of simulated time, the listing every 2 s\n";
		for (const Host *h : hosts)
			out_ << "  " << h->mac << "  " << h->ip << "  " << h->habit << "\n";
	}

	// Packets from a host into br-lan, as the gateway receives them.
	void from(const Host &h, unsigned count, unsigned len, const char *port = nullptr)
	{
		std::string line = std::string("rx br-lan ") + h.mac + " " + GATEWAY + " len " +
				   std::to_string(len);
		if (port)
			line += std::string(" skbdev ") + port;
		for (unsigned i = 0; i < count; i++)
			s_.run(line, out_);
	}

	// Packets the gateway sends to a host through br-lan.
	void to(const char *ip, unsigned count, unsigned len)
	{
		std::string line = std::string("tx br-lan ") + ip + " len " + std::to_string(len);
		for (unsigned i = 0; i < count; i++)
			s_.run(line, out_);
	}

	void traffic(uint64_t k)
	{
		unsigned wave = download_wave[k / 10 % std::size(download_wave)];
		from(downloader, wave / 2 + 1, 52); // acknowledgements
		to(downloader.ip, wave, 1500);

		from(uploader, 8, 1400);
		to(uploader.ip, 2, 52);

		if (k == 1) {
			from(idle, 1, 76);
			to(idle.ip, 1, 76);
		}

		if (k % 30 < 5) {
			from(wireless, 6, 80, "ra0");
			to(wireless.ip, 20, 1200);
		} else if (k % 10 == 0) {
			from(wireless, 1, 60, "ra0");
		}

		from(phone, 2, 200);
		to(phone.ip, 3, 600);

		if (k == 10)
			to(UNRESOLVED, 1, 84);
	}

	void remove(const Host &h, uint64_t t)
	{
		out_ << "--- t=" << format_seconds(t) << ": write " << h.mac
		     << " to /proc/quorvane ---\n";
		s_.run(std::string("write /proc/quorvane \"") + h.mac + "\\n\"", out_);
	}

	void listing(uint64_t t)
	{
		std::string text = s_.output("cat /proc/quorvane");
		out_ << "--- t=" << format_seconds(t) << " ---\n" << text;
		if (!opts_.plot.empty())
			rates_.sample(double(t) / 1000, parse_listing(text));
	}

	const DemoOptions &opts_;
	std::ostream &out_;
	KernelRun s_;
	RateRecorder rates_;
};

} // namespace

DemoOptions parse_demo_args(const std::vector<std::string> &args)
{
	DemoOptions o;
	for (size_t i = 0; i < args.size(); i++) {
		const std::string &a = args[i];
		if (a == "--realtime") {
			o.realtime = true;
		} else if (a == "--seconds" || a == "--plot") {
			if (i + 1 >= args.size())
				throw ScriptError("demo: " + a + " needs a value");
			const std::string &v = args[++i];
			uint64_t n;
			if (a == "--plot")
				o.plot = v;
			else if (!parse_number(v, n) || n < 1 || n > MAX_SECONDS)
				throw ScriptError("demo: bad --seconds '" + v + "' (1 to " +
						  std::to_string(MAX_SECONDS) + ")");
			else
				o.seconds = static_cast<unsigned>(n);
		} else {
			throw ScriptError("demo: unknown argument '" + a + "'");
		}
	}
	return o;
}

int run_demo(const DemoOptions &opts, std::ostream &out, std::ostream &err)
{
	try {
		Demo(opts, out).run();
	} catch (const ScriptError &e) {
		out.flush();
		err << "quorvane-sim: demo: " << e.what() << "\n";
		return 2;
	} catch (const KernelFault &) {
		out.flush();
		report_kernel_faults(err);
		return 3;
	}
	out.flush();
	return 0;
}

} // namespace sim
