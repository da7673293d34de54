// The demo gateway: br-lan with five LAN hosts of different habits, driven
// in 100 ms steps of simulated time. Every step's traffic is a fixed
// function of the step, so every run prints the same.
#include "demo.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <thread>

#include "args.h"
#include "gateway_files.h"
#include "kernel_run.h"
#include "plot.h"
#include "script.h"

namespace sim {
namespace {

constexpr uint64_t STEP_MS = 100;
constexpr uint64_t LISTING_MS = 2000;
constexpr unsigned MAX_SECONDS = 24 * 3600;
const char GATEWAY[] = "02:00:00:00:00:01";

struct Host {
	const char *mac;
	const char *ip;
	const char *name; // the name in its DHCP lease; nullptr: it sent none
	const char *habit;
	const char *ipv6 = nullptr; // its global address, for the IPv6 neighbour table
};

const Host downloader{"02:00:00:00:00:10", "192.168.1.10", "desktop",
		      "downloads heavily, in waves", "2001:db8:1::10"};
const Host uploader{"02:00:00:00:00:20", "192.168.1.20", "camera", "uploads at a steady rate"};
const Host idle{"02:00:00:00:00:30", "192.168.1.30", nullptr, "speaks once, then stays idle"};
const Host wireless{"02:00:00:00:00:40", "192.168.1.40", "tablet",
		    "browses in bursts, from behind the wireless port ra0", "2001:db8:1::40"};
const Host phone{"02:00:00:00:00:50", "192.168.1.50", "phone",
		 "streams; deleted through /proc/quorvane mid-run, comes back"};
const Host *const hosts[] = {&downloader, &uploader, &idle, &wireless, &phone};
// Has no neighbour entry: the gateway's packet to it is logged, not counted.
const char UNRESOLVED[] = "192.168.1.60";
// How long the exported leases last from the start of the run.
constexpr uint64_t LEASE_SECONDS = 12 * 3600;

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int sig) { stop_signal = sig; }

// SIGINT and SIGTERM set stop_signal while it lives, so that a run can end
// cleanly: its last files whole, the module unloaded, the log printed.
class StopSignals {
public:
	StopSignals()
	{
		stop_signal = 0;
		struct sigaction sa = {};
		sa.sa_handler = on_stop_signal;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGINT, &sa, &old_int_);
		sigaction(SIGTERM, &sa, &old_term_);
	}
	~StopSignals()
	{
		sigaction(SIGINT, &old_int_, nullptr);
		sigaction(SIGTERM, &old_term_, nullptr);
		stop_signal = 0; // a later run without the handlers never stops early
	}
	StopSignals(const StopSignals &) = delete;
	StopSignals &operator=(const StopSignals &) = delete;

private:
	struct sigaction old_int_, old_term_;
};

// Packets per 100 ms that the downloader receives, one value per second.
const unsigned download_wave[] = {10, 25, 50, 80, 80, 80, 60, 40, 20, 10};

class Demo {
public:
	Demo(const DemoOptions &o, std::ostream &out) : opts_(o), out_(out)
	{
		if (!opts_.export_dir.empty())
			export_ = std::make_unique<ExportDir>(opts_.export_dir);
		for (const Host *h : hosts)
			if (h->name)
				rates_.name(h->mac, h->name);
	}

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
		if (export_)
			export_files(s_.output("cat /proc/quorvane"));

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
			if (stop_signal) {
				end = t;
				break;
			}
		}
		if (listed != end)
			listing(end);
		out_ << "--- t=" << format_seconds(end) << ": unload ---\n";
		s_.run("unload", out_);
		out_ << "--- kernel log ---\n";
		s_.run("dmesg", out_);
		if (!opts_.plot.empty())
			plot(end);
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
		rates_.mark(double(t) / 1000, h.mac, "deleted through /proc/quorvane");
	}

	void listing(uint64_t t)
	{
		std::string text = s_.output("cat /proc/quorvane");
		out_ << "--- t=" << format_seconds(t) << " ---\n" << text;
		// The chart's points are the sampler's runs; a last listing between
		// two runs repeats the rates of the run before.
		if (!opts_.plot.empty() && t % LISTING_MS == 0)
			rates_.sample(double(t) / 1000, parse_listing(text));
		if (export_)
			export_files(text);
	}

	// The listing, then what a reader needs to name its hosts.
	void export_files(const std::string &listing)
	{
		export_->write("quorvane", listing);
		export_->write("quorvane_stats", s_.output("cat /proc/quorvane_stats"));
		std::vector<ArpEntry> arp;
		std::vector<Lease> leases;
		std::vector<Neighbour6> neigh6;
		for (const Host *h : hosts) {
			arp.push_back({h->ip, h->mac, 0x2, "br-lan"});
			if (h->ipv6) {
				neigh6.push_back({h->ipv6, h->mac, "REACHABLE"});
				neigh6.push_back({std::string("fe80::") + (h->mac + 15), h->mac, "STALE"});
			}
			leases.push_back({lease_expiry_, h->mac, h->ip, h->name ? h->name : "*",
					  std::string("01:") + h->mac});
		}
		// The kernel tried to resolve it and never heard back.
		arp.push_back({UNRESOLVED, "00:00:00:00:00:00", 0x0, "br-lan"});
		export_->write("arp", arp_table(arp));
		export_->write("dhcp.leases", lease_file(leases));
		// An address that stopped answering: the table keeps it as FAILED.
		neigh6.push_back({"2001:db8:1::60", "", "FAILED"});
		export_->write("neigh6", ip_neigh_table(neigh6));
	}

	void plot(uint64_t end)
	{
		Chart c = rates_.chart("quorvane demo", "time (s)");
		if (!rates_.samples()) {
			c.note = "nothing to draw: the run lasted " + format_seconds(end) +
				 ", less than one sampler period (2 s)";
			err_note_ = "quorvane-sim: demo: " + opts_.plot + ": " + c.note + "\n";
		}
		write_svg(opts_.plot, c);
	}

public:
	// What the run has to say on standard error, if anything.
	const std::string &err_note() const { return err_note_; }

private:
	const DemoOptions &opts_;
	std::ostream &out_;
	std::unique_ptr<ExportDir> export_;
	uint64_t lease_expiry_ = uint64_t(std::time(nullptr)) + LEASE_SECONDS;
	KernelRun s_;
	RateRecorder rates_;
	std::string err_note_;
};

} // namespace

DemoOptions parse_demo_args(const std::vector<std::string> &args)
{
	DemoOptions o;
	std::vector<std::string> seconds; // the last counts
	qv::Args options;
	options.values("--seconds", &seconds);
	options.flag("--realtime", &o.realtime);
	options.value("--export", &o.export_dir);
	options.value("--plot", &o.plot);
	std::string why = options.parse(args, nullptr);
	if (!why.empty())
		throw ScriptError("demo: " + why);
	if (!seconds.empty()) {
		uint64_t n;
		if (!parse_number(seconds.back(), n) || n < 1 || n > MAX_SECONDS)
			throw ScriptError("demo: bad --seconds '" + seconds.back() + "' (1 to " +
					  std::to_string(MAX_SECONDS) + ")");
		o.seconds = static_cast<unsigned>(n);
	}
	return o;
}

int run_demo(const DemoOptions &opts, std::ostream &out, std::ostream &err)
{
	std::unique_ptr<StopSignals> signals;
	if (opts.realtime || !opts.export_dir.empty())
		signals = std::make_unique<StopSignals>();
	try {
		Demo demo(opts, out);
		demo.run();
		out.flush();
		err << demo.err_note();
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
