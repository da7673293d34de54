// Replaying a capture: the gateway is one MAC of the capture; what reaches it
// enters through br-lan, what it sends leaves through br-lan, ARP fills the
// neighbour table, and the capture's clock is the kernel's clock.
//
// The capture is read twice: once to check it whole and to pick the gateway,
// so that a damaged file is refused before anything is printed, then to
// drive the kernel.
#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>

#include "args.h"
#include "hosted/hosted.h"
#include "pcap.h"
#include "plot.h"
#include "script.h"
#include "kernel_run.h"

namespace sim {
namespace {

using Mac = std::array<uint8_t, 6>;

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
constexpr size_t ETH_HEADER = 14;
constexpr uint64_t SAMPLER_PERIOD_MS = 2000;

// What one frame is, as far as the gateway is concerned.
struct Decoded {
	enum Kind { not_ethernet, too_short, other_protocol, bad_ipv4, bad_arp, ipv4, arp } kind;
	Mac dst{}, src{};
	uint32_t saddr = 0, daddr = 0; // IPv4: the packet's; ARP: sender's in saddr
	uint32_t len = 0;              // IPv4 total length
	Mac sender{};                  // ARP sender hardware address
};

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool is_group(const Mac &m) { return m[0] & 1; }

Decoded decode(const Frame &f)
{
	Decoded d{};
	if (f.linktype != LINKTYPE_ETHERNET) {
		d.kind = Decoded::not_ethernet;
		return d;
	}
	if (f.data.size() < ETH_HEADER) {
		d.kind = Decoded::too_short;
		return d;
	}
	const uint8_t *p = f.data.data();
	std::copy(p, p + 6, d.dst.begin());
	std::copy(p + 6, p + 12, d.src.begin());
	uint16_t type = be16(p + 12);
	const uint8_t *l3 = p + ETH_HEADER;
	size_t l3_len = f.data.size() - ETH_HEADER;

	if (type == ETHERTYPE_IPV4) {
		// The packet's length is its header's total length: the frame may
		// carry padding after it, or be cut short by the snapshot length.
		unsigned ihl = l3_len ? (l3[0] & 0x0f) * 4u : 0;
		if (l3_len < 20 || l3[0] >> 4 != 4 || ihl < 20 || be16(l3 + 2) < ihl) {
			d.kind = Decoded::bad_ipv4;
			return d;
		}
		d.kind = Decoded::ipv4;
		d.len = be16(l3 + 2);
		d.saddr = be32(l3 + 12);
		d.daddr = be32(l3 + 16);
		return d;
	}
	if (type == ETHERTYPE_ARP) {
		// Ethernet and IPv4 addresses, request (1) or reply (2).
		if (l3_len < 28 || be16(l3) != 1 || be16(l3 + 2) != ETHERTYPE_IPV4 || l3[4] != 6 ||
		    l3[5] != 4 || (be16(l3 + 6) != 1 && be16(l3 + 6) != 2)) {
			d.kind = Decoded::bad_arp;
			return d;
		}
		d.kind = Decoded::arp;
		std::copy(l3 + 8, l3 + 14, d.sender.begin());
		d.saddr = be32(l3 + 14);
		return d;
	}
	d.kind = Decoded::other_protocol;
	return d;
}

std::string ip_text(uint32_t a)
{
	return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." +
	       std::to_string(a >> 8 & 0xff) + "." + std::to_string(a & 0xff);
}

// What the first pass learns.
struct Scan {
	uint64_t frames = 0;
	uint64_t ethernet = 0;
	uint32_t other_linktype = 0;
	std::map<Mac, uint64_t> unicast_ipv4; // frames per individual MAC, either end
	uint64_t unicast_frames = 0;
};

Scan scan(std::istream &in)
{
	Scan s;
	CaptureReader reader(in);
	if (reader.format() == CaptureReader::Format::pcap &&
	    reader.linktype() != LINKTYPE_ETHERNET)
		throw CaptureError("unsupported link type " + std::to_string(reader.linktype()) +
				   " (only Ethernet, link type 1, can be replayed)");
	Frame f;
	while (reader.next(f)) {
		s.frames++;
		Decoded d = decode(f);
		if (d.kind == Decoded::not_ethernet) {
			s.other_linktype = f.linktype;
			continue;
		}
		s.ethernet++;
		if (d.kind != Decoded::ipv4 || is_group(d.dst))
			continue;
		s.unicast_frames++;
		s.unicast_ipv4[d.dst]++;
		if (!is_group(d.src) && d.src != d.dst)
			s.unicast_ipv4[d.src]++;
	}
	if (s.frames && !s.ethernet)
		throw CaptureError("unsupported link type " + std::to_string(s.other_linktype) +
				   " (only Ethernet, link type 1, can be replayed)");
	return s;
}

// The gateway when none is named: the MAC found in the most IPv4 unicast
// frames, as source or destination; the lowest such MAC on a tie.
bool pick_gateway(const Scan &s, Mac &gw, uint64_t &count)
{
	count = 0;
	for (const auto &[mac, n] : s.unicast_ipv4) // ascending MAC order
		if (n > count) {
			gw = mac;
			count = n;
		}
	return count > 0;
}

// Frames by what became of them, for the summary line.
struct Tally {
	uint64_t in = 0, out = 0, arp = 0;
	uint64_t not_ethernet = 0, too_short = 0, other_protocol = 0, damaged = 0;
	uint64_t not_gateway = 0, arp_unused = 0;
};

std::string summary(uint64_t frames, const Tally &t)
{
	uint64_t unused = t.not_ethernet + t.too_short + t.other_protocol + t.damaged +
			  t.not_gateway + t.arp_unused;
	std::string s = "replay: " + std::to_string(frames) + " frames: " +
			std::to_string(t.in) + " in through br-lan, " + std::to_string(t.out) +
			" out through br-lan, " + std::to_string(t.arp) + " ARP; " +
			std::to_string(unused) + " not used";
	std::string why;
	auto part = [&](uint64_t n, const char *what) {
		if (n)
			why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + what;
	};
	part(t.not_gateway, "IPv4 neither to nor from the gateway");
	part(t.other_protocol, "neither IPv4 nor ARP");
	part(t.arp_unused, "ARP without a usable sender or from the gateway");
	part(t.damaged, "with a damaged IPv4 header or ARP body");
	part(t.too_short, "shorter than an Ethernet header");
	part(t.not_ethernet, "not Ethernet");
	return why.empty() ? s : s + " (" + why + ")";
}

class Replay {
public:
	Replay(const ReplayOptions &o, const std::string &name, const Mac &gw, std::ostream &out)
		: opts_(o), name_(name), gw_(gw), out_(out)
	{
	}

	void start()
	{
		std::ostringstream discard;
		s_.run("dev br-lan", discard);
		s_.run("load", out_);
	}

	// Moves the clock to `ms` after the first frame, stopping on the way
	// for the sampler's runs (when charting) and for the periodic listings.
	void move_to(uint64_t ms)
	{
		if (ms < now_)
			return; // out of order: handled at the current time
		for (;;) {
			uint64_t next = ms + 1;
			if (!opts_.plot.empty())
				next = std::min(next, next_sample_);
			if (opts_.every_ms)
				next = std::min(next, next_print_);
			if (next > ms)
				break;
			s_.advance(next - now_);
			now_ = next;
			if (next == next_sample_ && !opts_.plot.empty()) {
				rates_.sample(double(now_) / 1000, s_.listing());
				next_sample_ += SAMPLER_PERIOD_MS;
			}
			if (opts_.every_ms && next == next_print_) {
				print("--- t=" + format_seconds(now_) + " ---");
				next_print_ += opts_.every_ms;
			}
		}
		s_.advance(ms - now_);
		now_ = ms;
	}

	void frame(const Frame &f)
	{
		Decoded d = decode(f);
		std::ostringstream discard;
		switch (d.kind) {
		case Decoded::not_ethernet: tally_.not_ethernet++; return;
		case Decoded::too_short: tally_.too_short++; return;
		case Decoded::other_protocol: tally_.other_protocol++; return;
		case Decoded::bad_ipv4:
		case Decoded::bad_arp: tally_.damaged++; return;
		case Decoded::arp:
			// The kernel learns the sender's pair from requests and replies
			// alike; it never learns its own, nor a probe's (sender 0.0.0.0).
			if (d.sender == gw_ || is_group(d.sender) || d.sender == Mac{} ||
			    !d.saddr) {
				tally_.arp_unused++;
				return;
			}
			s_.run("neigh " + ip_text(d.saddr) + " " + format_mac(d.sender.data()) +
				       " dev br-lan",
			       discard);
			tally_.arp++;
			return;
		case Decoded::ipv4: break;
		}
		if (d.src == gw_) {
			s_.run("tx br-lan " + ip_text(d.daddr) + " saddr " + ip_text(d.saddr) +
				       " len " + std::to_string(d.len),
			       out_);
			tally_.out++;
		} else if (d.dst == gw_ || is_group(d.dst)) {
			// The gateway receives what is sent to it and to groups.
			s_.run("rx br-lan " + format_mac(d.src.data()) + " " +
				       format_mac(d.dst.data()) + " len " + std::to_string(d.len),
			       out_);
			tally_.in++;
		} else {
			tally_.not_gateway++;
		}
	}

	void finish(uint64_t frames, std::ostream &err)
	{
		print("--- t=" + format_seconds(now_) + ": end of capture ---");
		s_.run("unload", out_);
		err << "quorvane-sim: " << summary(frames, tally_) << "\n";
		if (!opts_.plot.empty())
			plot(err);
	}

private:
	void print(const std::string &heading)
	{
		out_ << heading << "\n";
		s_.run("cat /proc/quorvane", out_);
	}

	// A capture shorter than one sampler period has no rate to draw: the
	// chart says so, and so does standard error.
	void plot(std::ostream &err)
	{
		Chart c = rates_.chart("quorvane: " + base_name(name_), "capture time (s)");
		if (!rates_.samples()) {
			c.note = "nothing to draw: the capture lasts " + format_seconds(now_) +
				 ", less than one sampler period (2 s)";
			err << "quorvane-sim: replay: " << opts_.plot << ": " << c.note << "\n";
		}
		write_svg(opts_.plot, c);
	}

	static std::string base_name(const std::string &path)
	{
		size_t slash = path.find_last_of('/');
		return slash == std::string::npos ? path : path.substr(slash + 1);
	}

	const ReplayOptions &opts_;
	std::string name_;
	Mac gw_;
	std::ostream &out_;
	KernelRun s_;
	Tally tally_;
	RateRecorder rates_;
	uint64_t now_ = 0; // ms since the first frame
	uint64_t next_sample_ = SAMPLER_PERIOD_MS;
	uint64_t next_print_ = opts_.every_ms;
};

// The capture, readable twice: a file is opened again for the second pass,
// standard input (a pipe, perhaps) is kept in memory.
class CaptureSource {
public:
	CaptureSource(const std::string &path, std::istream &in) : path_(path)
	{
		if (path_ == "-") {
			data_.assign(std::istreambuf_iterator<char>(in), {});
			if (in.bad())
				throw CaptureError("cannot read standard input");
			return;
		}
		std::error_code ec;
		if (std::filesystem::is_directory(path_, ec))
			throw CaptureError("is a directory, not a capture");
	}

	std::unique_ptr<std::istream> open() const
	{
		if (path_ == "-")
			return std::make_unique<std::istringstream>(data_);
		auto f = std::make_unique<std::ifstream>(path_, std::ios::binary);
		if (!*f)
			throw CaptureError(std::strerror(errno));
		return f;
	}

private:
	std::string path_;
	std::string data_;
};

} // namespace

bool parse_seconds(const std::string &s, uint64_t &ms)
{
	size_t dot = s.find('.');
	std::string whole = s.substr(0, dot);
	std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
	uint64_t w = 0, f = 0;
	if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos ||
	    whole.size() > 9)
		return false;
	if (dot != std::string::npos && (frac.empty() || frac.size() > 3 ||
	                                 frac.find_first_not_of("0123456789") != std::string::npos))
		return false;
	w = std::stoull(whole);
	while (frac.size() < 3)
		frac += '0';
	f = std::stoull(frac);
	ms = w * 1000 + f;
	return true;
}

ReplayOptions parse_replay_args(const std::vector<std::string> &args)
{
	ReplayOptions o;
	// Lists, so that a value given empty is still told from none; the last counts.
	std::vector<std::string> gateway, every, captures;
	qv::Args options;
	options.values("--gateway", &gateway);
	options.values("--every", &every);
	options.value("--plot", &o.plot);
	std::string why = options.parse(args, &captures);
	if (!why.empty())
		throw ScriptError("replay: " + why);
	if (captures.size() > 1)
		throw ScriptError("replay: takes one CAPTURE");
	if (captures.empty())
		throw ScriptError("replay: missing CAPTURE");
	o.capture = captures[0];
	if (!gateway.empty()) {
		if (!parse_mac(gateway.back(), o.gateway.data()))
			throw ScriptError("replay: bad gateway MAC '" + gateway.back() + "'");
		o.have_gateway = true;
	}
	if (!every.empty() && (!parse_seconds(every.back(), o.every_ms) || !o.every_ms))
		throw ScriptError("replay: bad --every '" + every.back() +
				  "' (seconds, more than 0, at most 3 decimals)");
	return o;
}

int run_replay(const ReplayOptions &opts, std::istream &input, std::ostream &out,
	       std::ostream &err)
{
	Mac gw = opts.gateway;
	uint64_t frames = 0;
	std::unique_ptr<CaptureSource> source;
	std::string name = opts.capture == "-" ? "standard input" : opts.capture;
	try {
		source = std::make_unique<CaptureSource>(opts.capture, input);
		auto in = source->open();
		Scan s = scan(*in);
		frames = s.frames;
		if (!opts.have_gateway) {
			uint64_t n;
			if (!pick_gateway(s, gw, n))
				throw CaptureError(
				    "no IPv4 unicast frame to pick the gateway from; "
				    "name it with --gateway MAC");
			err << "quorvane-sim: replay: gateway " << format_mac(gw.data())
			    << " (the MAC in the most IPv4 unicast frames: " << n << " of "
			    << s.unicast_frames << ")\n";
		}
	} catch (const CaptureError &e) {
		err << "quorvane-sim: " << name << ": " << e.what() << "\n";
		return 2;
	}

	try {
		auto in = source->open();
		CaptureReader reader(*in);
		Replay r(opts, name, gw, out);
		r.start();
		Frame f;
		bool first = true;
		uint64_t t0 = 0;
		while (reader.next(f)) {
			if (first)
				t0 = f.time_ns;
			first = false;
			r.move_to(f.time_ns > t0 ? (f.time_ns - t0) / 1000000 : 0);
			r.frame(f);
		}
		r.finish(frames, err);
	} catch (const CaptureError &e) {
		// The file changed under us between the two passes.
		out.flush();
		err << "quorvane-sim: " << name << ": " << e.what() << "\n";
		return 2;
	} catch (const ScriptError &e) {
		out.flush();
		err << "quorvane-sim: replay: " << e.what() << "\n";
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
