// The packet path on arbitrary sequences of events: received and sent
// packets of any protocol, device, address and length, with or without a
// packet, device or MAC header; ARP entries that appear, change and vanish;
// deletions, sampler runs, loads and unloads, failing allocations; and
// process-context work interrupted by softirq work at any kernel service call.
// Loads may ask for IPv6 on a kernel that has it or not; IPv6 buffers come
// truncated, of another version, with payload lengths beyond or short of
// what they carry, extension headers, fragments and jumbograms.
//
// After every event the table must equal an independent account of the
// counting rules (qvmodel::Model): the same hosts, the same counters both
// ways, the same log lines as the limiter lets them through, the same
// figures (refused, no memory, ARP misses, lines held back) under a cap that
// loads and writes change; /proc/quorvane_stats must read as the figures
// and refuse writes; frames the gateway loops back to itself teach nothing. The hosted kernel must detect no fault, no
// neighbour reference may stay held, and an unloaded module leaves no block.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "accounting/accounting.h"
#include "hosted/clock.h"
#include "hosted/files.h"
#include "hosted/net.h"
#include "support/proc_file.h"
#include "support/table_snapshot.h"

namespace {

using qvmodel::Mac;
using qvmodel::Model;

struct DeviceSpec {
	const char *name;
	unsigned addr_len;
};

// The bridge in its case and prefix variants, bridges with odd address
// lengths, and names that are not the bridge; "lo" and the "ra" names matter
// as the buffer's own device.
const DeviceSpec device_specs[] = {
	{"br-lan", 6},	  {"BR-LAN", 6},    {"Br-Lan", 6},	 {"br-lan2", 6},
	{"br-lan.10", 6}, {"br-lan-a4", 4}, {"br-lan-a0", 0},	 {"br-lan-a20", 20},
	{"br-la", 6},	  {"br_lan", 6},    {"eth0", 6},	 {"ra0", 6},
	{"rai0", 6},	  {"Ra0", 6},	    {"ra", 6},		 {"r", 6},
	{"lo", 6},	  {"lo0", 6},	    {"wan", 6},		 {"bR-lAn", 6},
};
constexpr size_t device_count = sizeof(device_specs) / sizeof(device_specs[0]);

const Mac mac_pool[] = {
	{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, // one bucket
	{0xd8, 0x50, 0xe6, 0x01, 0x02, 0x03}, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc},
	{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff},
	{0x00, 0x0c, 0x29, 0x12, 0x34, 0x56}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01},
	{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, {0x03, 0x00, 0x00, 0x00, 0x00, 0x01},
	{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
	{0x00, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x10},
};
constexpr size_t mac_count = sizeof(mac_pool) / sizeof(mac_pool[0]);

const uint32_t ip_pool[] = {0xc0a80101, 0xc0a80102, 0xc0a80132, 0xc0a80133,
			    0xc0a80164, 0xc0a801fe, 0x0a000001, 0x00000000};
constexpr size_t ip_count = sizeof(ip_pool) / sizeof(ip_pool[0]);

const char *const ip6_pool_text[] = {"fd00::1", "fd00::50", "fe80::1", "2001:db8::9",
				     "ff02::1", "ff02::1:ff00:50", "::", "fd00::51"};
constexpr size_t ip6_count = sizeof(ip6_pool_text) / sizeof(ip6_pool_text[0]);

[[noreturn]] void finding(const std::string &what)
{
	std::fprintf(stderr, "finding: %s\n", what.c_str());
	for (const auto &f : hosted::faults())
		std::fprintf(stderr, "  kernel fault: %s\n", f.c_str());
	std::abort();
}

std::string join(const std::vector<std::string> &lines)
{
	std::string s;
	for (const auto &l : lines)
		s += "  " + l + "\n";
	return s;
}

class Run {
public:
	explicit Run(FuzzedDataProvider &in) : in_(in)
	{
		hosted::reset();
		hosted::seed_random(1); // the index's keys: the same run for the same input
		for (const auto &d : device_specs)
			hosted::add_device(d.name, d.addr_len);
		// With IPv6: the IPv4 path must count the same either way, and
		// later loads choose.
		if (hosted::load_module(quorvane_module, "ipv6=1") != 0)
			finding("the first load failed");
		hosted::take_log();
		model_.loaded = true;
		model_.ipv6 = true;
	}

	void step();
	void finish();

private:
	enum Op {
		rx,
		rx_none,
		tx_softirq,
		tx_process,
		tx_none,
		neigh_set,
		neigh_del,
		del,
		advance,
		jiffies,
		clock_step,
		rx_no_memory,
		interrupted,
		list,
		list_no_memory,
		interrupted_list,
		load_unload,
		set_cap,
		stats,
		rx6,
		tx6,
		nd_set,
		nd_del,
		op_count
	};

	const DeviceSpec &pick_device()
	{
		return device_specs[in_.ConsumeIntegralInRange<size_t>(0, device_count - 1)];
	}
	Mac pick_mac();
	uint32_t pick_ip();
	uint32_t pick_len();
	uint16_t pick_proto();
	qvmodel::Rx pick_rx();
	qvmodel::Tx pick_tx();
	qvmodel::In6 pick_ip6();
	qvmodel::Rx6 pick_rx6();
	qvmodel::Tx6 pick_tx6();
	void send6(const qvmodel::Rx6 &p);
	void send6(const qvmodel::Tx6 &p, hosted::Context ctx);

	void send(const qvmodel::Rx &p);
	void send(const qvmodel::Tx &p, hosted::Context ctx);
	void delete_host(const Mac &m);
	std::optional<std::map<Mac, qvmodel::Host>> listing(size_t chunk);
	void check_listing(const std::optional<std::map<Mac, qvmodel::Host>> &got,
			   const std::vector<const Model *> &candidates);
	void load_or_unload();

	// One piece of work as the kernel would do it, and as the model counts it.
	struct Event {
		std::function<void()> run;
		std::function<void(Model &)> count;
	};
	Event pick_softirq_event();
	Event pick_process_event();

	void check(const char *after);
	void check_against(const std::vector<Model> &candidates, const char *after);

	FuzzedDataProvider &in_;
	Model model_;
	uint64_t runs_seen_ = 0;
	bool proc_file_ = true;
	bool stats_file_ = true;
};

// Values for max_hosts: small caps that fill, no cap, the limit, and refusals.
const char *const cap_values[] = {"0", "1", "2", "3", "5", "1048576", "1048577", "abc", "-1"};
constexpr size_t cap_value_count = sizeof(cap_values) / sizeof(cap_values[0]);

Mac Run::pick_mac()
{
	Mac m{};
	switch (in_.ConsumeIntegralInRange(0, 3)) {
	case 0:
		return mac_pool[in_.ConsumeIntegralInRange<size_t>(0, mac_count - 1)];
	case 1: { // a mixture of 0x00 and 0xff bytes
		unsigned bits = in_.ConsumeIntegral<uint8_t>();
		for (int i = 0; i < 6; i++)
			m[i] = bits >> i & 1 ? 0xff : 0x00;
		return m;
	}
	case 2:
		for (auto &b : m)
			b = in_.ConsumeIntegral<uint8_t>();
		return m;
	default:
		m = mac_pool[in_.ConsumeIntegralInRange<size_t>(0, mac_count - 1)];
		m[in_.ConsumeIntegralInRange(0, 5)] = in_.ConsumeIntegral<uint8_t>();
		return m;
	}
}

uint32_t Run::pick_ip()
{
	if (in_.ConsumeBool())
		return ip_pool[in_.ConsumeIntegralInRange<size_t>(0, ip_count - 1)];
	return in_.ConsumeIntegral<uint32_t>();
}

uint32_t Run::pick_len()
{
	switch (in_.ConsumeIntegralInRange(0, 2)) {
	case 0:
		return 84;
	case 1:
		return in_.ConsumeIntegralInRange<uint32_t>(0, 1600);
	default:
		return in_.ConsumeIntegral<uint32_t>();
	}
}

uint16_t Run::pick_proto()
{
	static const uint16_t protos[] = {ETH_P_IP,  ETH_P_IP,	 ETH_P_IP,
					  ETH_P_ARP, ETH_P_IPV6, 0x0008};
	if (in_.ConsumeIntegralInRange(0, 7) == 7)
		return in_.ConsumeIntegral<uint16_t>();
	return protos[in_.ConsumeIntegralInRange<size_t>(0, 5)];
}

qvmodel::Rx Run::pick_rx()
{
	qvmodel::Rx p;
	if (in_.ConsumeIntegralInRange(0, 15) != 0)
		p.in = pick_device().name;
	p.skbdev = in_.ConsumeBool() && !p.in.empty() ? p.in : pick_device().name;
	p.src = pick_mac();
	p.dst = in_.ConsumeBool() ? mac_pool[7] : pick_mac();
	p.len = pick_len();
	p.proto = pick_proto();
	p.mac_header = in_.ConsumeIntegralInRange(0, 15) != 0;
	if (in_.ConsumeIntegralInRange(0, 7) == 0) {
		p.looped = true;
		p.ihl = in_.ConsumeIntegralInRange(5u, 12u);
	}
	return p;
}

qvmodel::Tx Run::pick_tx()
{
	qvmodel::Tx p;
	if (in_.ConsumeIntegralInRange(0, 15) != 0) {
		const DeviceSpec &d = pick_device();
		p.out = d.name;
		p.out_addr_len = d.addr_len;
	}
	p.saddr = pick_ip();
	p.daddr = pick_ip();
	p.len = pick_len();
	p.proto = pick_proto();
	return p;
}

qvmodel::In6 Run::pick_ip6()
{
	qvmodel::In6 a{};
	if (in_.ConsumeBool()) {
		hosted::In6 h = hosted::ipv6(ip6_pool_text[in_.ConsumeIntegralInRange<size_t>(0, ip6_count - 1)]);
		std::copy(h.begin(), h.end(), a.begin());
		return a;
	}
	for (auto &b : a)
		b = in_.ConsumeIntegral<uint8_t>();
	return a;
}

qvmodel::Rx6 Run::pick_rx6()
{
	qvmodel::Rx6 p;
	if (in_.ConsumeIntegralInRange(0, 15) != 0)
		p.in = pick_device().name;
	p.skbdev = in_.ConsumeBool() && !p.in.empty() ? p.in : pick_device().name;
	p.src = pick_mac();
	p.dst = in_.ConsumeBool() ? mac_pool[7] : pick_mac();
	p.mac_header = in_.ConsumeIntegralInRange(0, 15) != 0;
	p.looped = in_.ConsumeIntegralInRange(0, 7) == 0;
	p.unspecified_source = in_.ConsumeIntegralInRange(0, 5) == 0;
	static const uint8_t nexts[] = {17, 6, 58, 0, 43, 44, 60, 59};
	p.next = in_.ConsumeIntegralInRange(0, 7) == 7 ? in_.ConsumeIntegral<uint8_t>()
						       : nexts[in_.ConsumeIntegralInRange(0, 7)];
	p.version = in_.ConsumeIntegralInRange(0, 15) == 0 ? in_.ConsumeIntegralInRange<uint8_t>(0, 15) : 6;
	switch (in_.ConsumeIntegralInRange(0, 3)) {
	case 0: // consistent
		p.len = in_.ConsumeIntegralInRange<uint32_t>(40, 1600);
		p.payload = static_cast<uint16_t>(p.len - 40);
		break;
	case 1: // a jumbogram, its option as it comes
		p.next = 0;
		p.payload = 0;
		p.len = in_.ConsumeIntegralInRange<uint32_t>(0, 200000);
		p.jumbo_option = in_.ConsumeIntegralInRange(0, 3) != 0;
		p.jumbo_opt_len = in_.ConsumeIntegralInRange(0, 7) == 0 ? in_.ConsumeIntegral<uint8_t>() : 4;
		p.jumbo = in_.ConsumeBool() && p.len >= 40 ? p.len - 40 - in_.ConsumeIntegralInRange<uint32_t>(0, 3)
						  : in_.ConsumeIntegral<uint32_t>();
		break;
	default: // any buffer length, any payload length: truncated, padded, short
		p.len = in_.ConsumeIntegralInRange<uint32_t>(0, 1600);
		p.payload = in_.ConsumeIntegral<uint16_t>();
		break;
	}
	return p;
}

qvmodel::Tx6 Run::pick_tx6()
{
	qvmodel::Tx6 p;
	if (in_.ConsumeIntegralInRange(0, 15) != 0) {
		const DeviceSpec &d = pick_device();
		p.out = d.name;
		p.out_addr_len = d.addr_len;
	}
	p.daddr = pick_ip6();
	p.route = in_.ConsumeIntegralInRange(0, 7) != 0;
	p.nexthop = in_.ConsumeBool() ? p.daddr : pick_ip6();
	p.len = in_.ConsumeIntegralInRange<uint32_t>(40, 70000);
	return p;
}

void Run::send6(const qvmodel::Rx6 &p)
{
	hosted::In6 saddr{}, daddr = hosted::ipv6("fd00::1");
	if (!p.unspecified_source)
		saddr = hosted::ipv6("fd00::50");
	sk_buff skb = hosted::make_packet6(hosted::find_device(p.skbdev), p.len, saddr, daddr, p.next);
	u8 *ip = skb.network;
	ip[0] = static_cast<u8>(p.version << 4);
	ip[4] = static_cast<u8>(p.payload >> 8);
	ip[5] = static_cast<u8>(p.payload);
	if (p.next == 0) {
		ip[40] = 17;
		if (p.jumbo_option) {
			ip[42] = 0xc2;
			ip[43] = p.jumbo_opt_len;
			for (int i = 0; i < 4; i++)
				ip[44 + i] = static_cast<u8>(p.jumbo >> (24 - 8 * i));
		}
	}
	if (p.mac_header)
		hosted::set_mac_header(skb, p.dst.data(), p.src.data());
	if (p.looped)
		hosted::loop_back6(skb);
	hosted::receive6(skb, p.in.empty() ? nullptr : hosted::find_device(p.in));
}

void Run::send6(const qvmodel::Tx6 &p, hosted::Context ctx)
{
	net_device *out = p.out.empty() ? nullptr : hosted::find_device(p.out);
	hosted::In6 daddr, nexthop;
	std::copy(p.daddr.begin(), p.daddr.end(), daddr.begin());
	std::copy(p.nexthop.begin(), p.nexthop.end(), nexthop.begin());
	sk_buff skb = hosted::make_packet6(out, p.len, hosted::ipv6("fd00::1"), daddr);
	hosted::transmit6(skb, p.route ? &nexthop : nullptr, out, ctx);
}

void Run::send(const qvmodel::Rx &p)
{
	if (!p.packet) {
		hosted::receive_nothing();
		return;
	}
	sk_buff skb = hosted::make_packet(hosted::find_device(p.skbdev), p.len, p.proto, 0, 0);
	if (p.mac_header)
		hosted::set_mac_header(skb, p.dst.data(), p.src.data());
	if (p.looped)
		hosted::loop_back(skb, p.ihl);
	hosted::receive(skb, p.in.empty() ? nullptr : hosted::find_device(p.in));
}

void Run::send(const qvmodel::Tx &p, hosted::Context ctx)
{
	if (!p.packet) {
		hosted::transmit_nothing();
		return;
	}
	net_device *out = p.out.empty() ? nullptr : hosted::find_device(p.out);
	hosted::transmit(hosted::make_packet(out, p.len, p.proto, p.saddr, p.daddr), out, ctx);
}

// The delete command, written to the proc file by root.
void Run::delete_host(const Mac &m)
{
	std::string text = qvmodel::mac_text(m) + "\n";
	ssize_t r = qvmodel::write_proc(text, text.size(), false);
	ssize_t want = proc_file_ ? static_cast<ssize_t>(text.size()) : -ENOENT;
	if (r != want)
		finding("the delete command gave " + std::to_string(r));
}

// The listing as a process reads it, in reads of some size; none when
// there is no file.
std::optional<std::map<Mac, qvmodel::Host>> Run::listing(size_t chunk)
{
	std::string why;
	std::optional<std::string> text = qvmodel::read_proc(chunk, why);
	if (!proc_file_) {
		if (text)
			finding("a listing without the file");
		return std::nullopt;
	}
	if (!text)
		finding("reading the listing: " + why);
	auto hosts = qvmodel::parse_listing(*text, why);
	if (!hosts)
		finding("the listing: " + why);
	return hosts;
}

// The listing takes the table lock a run of records at a time, so each line
// must be the host of one of the candidate tables (the same or different
// ones line by line), and a host of every candidate must be listed.
void Run::check_listing(const std::optional<std::map<Mac, qvmodel::Host>> &got,
			const std::vector<const Model *> &candidates)
{
	if (!got)
		return;
	auto one = [](const Mac &m, const qvmodel::Host &h) {
		return std::map<Mac, qvmodel::Host>{{m, h}};
	};
	for (const auto &[mac, host] : *got) {
		std::string why;
		bool matched = false;
		for (const Model *m : candidates) {
			auto it = m->hosts.find(mac);
			std::string diff = it == m->hosts.end()
						   ? qvmodel::mac_text(mac) + ": not in this table\n"
						   : qvmodel::compare_hosts(one(mac, it->second), one(mac, host));
			if (diff.empty()) {
				matched = true;
				break;
			}
			why += "candidate:\n" + diff;
		}
		if (!matched)
			finding("a line of the listing differs from the count\n" + why);
	}
	for (const auto &[mac, host] : candidates.front()->hosts) {
		bool everywhere = true;
		for (const Model *m : candidates)
			everywhere = everywhere && m->hosts.count(mac);
		if (everywhere && !got->count(mac))
			finding("the listing left out " + qvmodel::mac_text(mac));
	}
}

void Run::load_or_unload()
{
	if (hosted::module_loaded()) {
		hosted::unload_module();
		model_.unload();
		proc_file_ = false;
		stats_file_ = false;
		if (hosted::alloc_stats().blocks != 0)
			finding("unload left " + std::to_string(hosted::alloc_stats().blocks) +
				" blocks");
		return;
	}
	// Loads that fail part-way leave nothing behind; one whose proc files
	// cannot be made runs on without them; one with a cap the parameter
	// refuses never begins.
	int how = in_.ConsumeIntegralInRange(0, 8);
	bool want_ipv6 = in_.ConsumeBool();
	bool available = in_.ConsumeIntegralInRange(0, 3) != 0;
	hosted::set_ipv6_available(available);
	model_.ipv6_available = available;
	std::string cap;
	if (how == 1)
		hosted::fail_next_allocs(in_.ConsumeIntegralInRange(1u, 2u));
	else if (how == 2 || how == 3)
		hosted::fail_registration(static_cast<unsigned>(how - 1));
	else if (how == 4 || how == 5)
		hosted::fail_next_proc_create(static_cast<unsigned>(how - 3));
	else if (how == 6)
		cap = cap_values[in_.ConsumeIntegralInRange<size_t>(0, cap_value_count - 1)];
	else if (how == 7 || how == 8) // the IPv6 hooks' registrations
		hosted::fail_registration(static_cast<unsigned>(how - 4));
	std::string args = cap.empty() ? "" : "max_hosts=" + cap;
	if (want_ipv6)
		args += args.empty() ? "ipv6=1" : " ipv6=1";
	int err = hosted::load_module(quorvane_module, args);
	bool ipv6_hooks = want_ipv6 && available;
	if ((how == 7 || how == 8) && !ipv6_hooks)
		how = 0; // no such registration: an ordinary load
	hosted::fail_next_allocs(0);
	hosted::fail_registration(0);
	hosted::fail_next_proc_create(0);
	proc_file_ = err == 0 && how != 4 && how != 5;
	stats_file_ = err == 0 && how != 5;
	auto nothing_left = [] {
		return hosted::alloc_stats().blocks == 0 && hosted::proc_entries() == 0 &&
		       !hosted::hook_registered(&quorvane_pre_ops) &&
		       !hosted::hook_registered(&quorvane_post_ops) &&
		       !hosted::hook_registered(&quorvane_pre6_ops) &&
		       !hosted::hook_registered(&quorvane_post6_ops) && hosted::nd_table_holds() == 0;
	};
	if (how == 6) {
		bool loaded = model_.load(cap, want_ipv6);
		if (loaded != (err == 0))
			finding("a load with max_hosts=" + cap + " gave " + std::to_string(err));
		if (!loaded && !nothing_left())
			finding("a refused cap left something behind");
		return;
	}
	bool fails = (how >= 1 && how <= 3) || how == 7 || how == 8;
	if (!fails && err != 0)
		finding("load failed with " + std::to_string(err));
	if (fails) {
		if (err != -ENOMEM)
			finding("a load without memory gave " + std::to_string(err));
		if (!nothing_left() || hosted::armed_timers() != 0)
			finding("a failed load left something behind");
		// the line of a kernel without IPv6 comes before the failure
		return;
	}
	model_.load("", want_ipv6);
}

Run::Event Run::pick_softirq_event()
{
	switch (in_.ConsumeIntegralInRange(0, 3)) {
	case 0: {
		qvmodel::Rx p = pick_rx();
		return {[this, p] { send(p); }, [p](Model &m) { m.rx(p); }};
	}
	case 1: {
		qvmodel::Tx p = pick_tx();
		return {[this, p] { send(p, hosted::Context::softirq); },
			[p](Model &m) { m.tx(p); }};
	}
	case 2: {
		uint32_t ip = pick_ip();
		const char *dev = pick_device().name;
		Mac m = pick_mac();
		std::vector<u8> ha(m.begin(), m.end());
		return {[ip, dev, ha] { hosted::neigh_set(ip, ha, hosted::find_device(dev)); },
			[ip, dev, ha](Model &m) { m.neigh_set(ip, dev, ha); }};
	}
	default: {
		uint32_t ip = pick_ip();
		const char *dev = pick_device().name;
		return {[ip, dev] { hosted::neigh_remove(ip, hosted::find_device(dev)); },
			[ip, dev](Model &m) { m.neigh_remove(ip, dev); }};
	}
	}
}

Run::Event Run::pick_process_event()
{
	if (in_.ConsumeBool()) {
		qvmodel::Tx p = pick_tx();
		return {[this, p] { send(p, hosted::Context::process); },
			[p](Model &m) { m.tx(p); }};
	}
	Mac mac = pick_mac();
	return {[this, mac] { delete_host(mac); },
		[this, mac](Model &m) {
			if (proc_file_)
				m.del(mac);
		}};
}

void Run::step()
{
	const Op op = static_cast<Op>(in_.ConsumeIntegralInRange<int>(0, op_count - 1));
	model_.now = hosted::get_jiffies();
	switch (op) {
	case rx: {
		qvmodel::Rx p = pick_rx();
		send(p);
		model_.rx(p);
		check("a received packet");
		break;
	}
	case rx_none: {
		qvmodel::Rx p;
		p.packet = false;
		send(p);
		check("no packet at PRE_ROUTING");
		break;
	}
	case tx_softirq:
	case tx_process: {
		qvmodel::Tx p = pick_tx();
		send(p, op == tx_process ? hosted::Context::process : hosted::Context::softirq);
		model_.tx(p);
		check("a sent packet");
		break;
	}
	case tx_none: {
		qvmodel::Tx p;
		p.packet = false;
		send(p, hosted::Context::softirq);
		check("no packet at POST_ROUTING");
		break;
	}
	case neigh_set: {
		uint32_t ip = pick_ip();
		const char *dev = pick_device().name;
		std::vector<u8> ha;
		if (in_.ConsumeIntegralInRange(0, 7) == 0) {
			ha = in_.ConsumeBytes<u8>(in_.ConsumeIntegralInRange(0, 40));
		} else {
			Mac m = in_.ConsumeBool() ? Mac{} : pick_mac();
			ha.assign(m.begin(), m.end());
		}
		hosted::neigh_set(ip, ha, hosted::find_device(dev));
		model_.neigh_set(ip, dev, ha);
		break;
	}
	case neigh_del: {
		uint32_t ip = pick_ip();
		const char *dev = pick_device().name;
		bool removed = hosted::neigh_remove(ip, hosted::find_device(dev));
		if (removed != model_.neigh_remove(ip, dev))
			finding("the ARP table and the model disagree");
		break;
	}
	case del: {
		Mac m = pick_mac();
		delete_host(m);
		if (proc_file_)
			model_.del(m);
		check("a deletion");
		break;
	}
	case advance:
		hosted::advance_ms(in_.ConsumeIntegralInRange<int64_t>(0, 4100));
		check("time passing");
		break;
	case jiffies:
		hosted::set_jiffies(in_.ConsumeIntegral<uint32_t>());
		break;
	case clock_step:
		hosted::step_realtime_ns(in_.ConsumeIntegralInRange<int64_t>(-3000, 3000) *
					 hosted::NSEC_PER_MSEC);
		check("a wall-clock step");
		break;
	case rx_no_memory: {
		qvmodel::Rx p = pick_rx();
		hosted::fail_next_allocs(1);
		send(p);
		hosted::fail_next_allocs(0);
		model_.rx(p, true);
		check("a received packet without memory");
		break;
	}
	case interrupted: {
		// Process-context work, and softirq work that interrupts it at its
		// k-th interruptible kernel service call, if it makes that many.
		unsigned k = in_.ConsumeIntegralInRange(1u, 40u);
		Event outer = pick_process_event();
		Event inner = pick_softirq_event();
		hosted::interrupt_at(k, inner.run);
		outer.run();
		bool fired = hosted::interrupt_fired();
		hosted::clear_interrupt();
		std::vector<Model> candidates;
		if (fired) {
			// Equivalent to one of the two serial orders.
			Model inner_first = model_, outer_first = model_;
			inner.count(inner_first);
			outer.count(inner_first);
			outer.count(outer_first);
			inner.count(outer_first);
			candidates = {inner_first, outer_first};
		} else {
			Model only = model_;
			outer.count(only);
			candidates = {only};
		}
		check_against(candidates, "interrupted process-context work");
		break;
	}
	case list: {
		// on either kernel's seq_read: the iterator must suit both
		hosted::set_seq_kernel(in_.ConsumeBool() ? hosted::SeqKernel::current
							 : hosted::SeqKernel::linux_3_10);
		auto got = listing(in_.ConsumeIntegralInRange<size_t>(1, 4096));
		check("a listing");
		check_listing(got, {&model_});
		break;
	}
	case list_no_memory: {
		// No memory for the sequence file, or for its buffer: the open or
		// the first read fails with -ENOMEM, and nothing is left open.
		if (!proc_file_)
			break;
		bool at_open = in_.ConsumeBool();
		if (at_open)
			hosted::fail_next_single_open(1);
		else
			hosted::fail_next_seq_buffer(1);
		int fd = hosted::vfs_open(qvmodel::proc_path, hosted::OpenFor::read);
		ssize_t r = fd;
		if (fd >= 0) {
			hosted::UserBuffer buf(64);
			r = hosted::vfs_read(fd, buf.ptr(), 64);
			hosted::vfs_close(fd);
		}
		hosted::fail_next_single_open(0);
		hosted::fail_next_seq_buffer(0);
		if (r != -ENOMEM || (at_open && fd != -ENOMEM))
			finding("a listing without memory gave " + std::to_string(r));
		if (hosted::vfs_open_files() != 0 || hosted::seq_files_live() != 0)
			finding("a failed listing left a file open");
		check("a listing without memory");
		break;
	}
	case interrupted_list: {
		// Each line of the listing shows its host from before the
		// softirq work or from after it.
		unsigned k = in_.ConsumeIntegralInRange(1u, 60u);
		size_t chunk = in_.ConsumeIntegralInRange<size_t>(1, 300);
		Event inner = pick_softirq_event();
		Model before = model_;
		hosted::interrupt_at(k, inner.run);
		auto got = listing(chunk);
		bool fired = hosted::interrupt_fired();
		hosted::clear_interrupt();
		Model after = model_;
		if (fired)
			inner.count(after);
		check_against({after}, "an interrupted listing");
		check_listing(got, {&before, &model_});
		break;
	}
	case load_unload:
		load_or_unload();
		check("a load or unload");
		break;
	case set_cap: {
		std::string v = cap_values[in_.ConsumeIntegralInRange<size_t>(0, cap_value_count - 1)];
		long r = hosted::param_write("max_hosts", v);
		long want = -ENOENT;
		if (hosted::module_loaded())
			want = model_.set_cap(v) ? static_cast<long>(v.size()) : -EINVAL;
		if (r != want)
			finding("a write of max_hosts=" + v + " gave " + std::to_string(r));
		check("a write of the cap");
		break;
	}
	case stats: {
		// The figures as a process reads them, in pieces of any size; a
		// write is refused and changes nothing.
		size_t chunk = in_.ConsumeIntegralInRange<size_t>(1, 200);
		int fd = hosted::vfs_open("/proc/quorvane_stats", hosted::OpenFor::read_write);
		if (!stats_file_) {
			if (fd != -ENOENT)
				finding("the figures' file without the module gave " + std::to_string(fd));
			break;
		}
		if (fd < 0)
			finding("opening the figures' file gave " + std::to_string(fd));
		hosted::UserBuffer buf(chunk);
		if (hosted::vfs_write(fd, buf.ptr(), chunk) != -EIO)
			finding("a write to the figures' file was not refused");
		std::string text;
		for (ssize_t n; (n = hosted::vfs_read(fd, buf.ptr(), chunk)) > 0;)
			text += buf.str(static_cast<size_t>(n));
		hosted::vfs_close(fd);
		if (text != model_.stats_text())
			finding("the figures' file reads\n" + text + "the count has\n" +
				model_.stats_text());
		check("reading the figures");
		break;
	}
	case rx6: {
		qvmodel::Rx6 p = pick_rx6();
		send6(p);
		model_.rx6(p);
		check("a received IPv6 buffer");
		break;
	}
	case tx6: {
		qvmodel::Tx6 p = pick_tx6();
		hosted::Context ctx = in_.ConsumeBool() ? hosted::Context::process : hosted::Context::softirq;
		send6(p, ctx);
		model_.tx6(p);
		check("a sent IPv6 packet");
		break;
	}
	case nd_set: {
		qvmodel::In6 ip = pick_ip6();
		const char *dev = pick_device().name;
		Mac m = in_.ConsumeIntegralInRange(0, 7) == 0 ? Mac{} : pick_mac();
		std::vector<u8> ha(m.begin(), m.end());
		hosted::In6 key;
		std::copy(ip.begin(), ip.end(), key.begin());
		hosted::neigh_set6(key, ha, hosted::find_device(dev));
		model_.nd_set(ip, dev, ha);
		break;
	}
	case nd_del: {
		qvmodel::In6 ip = pick_ip6();
		const char *dev = pick_device().name;
		hosted::In6 key;
		std::copy(ip.begin(), ip.end(), key.begin());
		if (hosted::neigh_remove6(key, hosted::find_device(dev)) != model_.nd_remove(ip, dev))
			finding("the neighbour discovery table and the model disagree");
		break;
	}
	case op_count:
		break;
	}
	if (hosted::neigh_refs() != 0)
		finding("neighbour references left held");
}

void Run::check(const char *after) { check_against({model_}, after); }

// The kernel's state must match one of the candidate models, which then
// becomes the model. Log lines are compared and consumed.
void Run::check_against(const std::vector<Model> &candidates, const char *after)
{
	if (!hosted::faults().empty())
		finding(std::string("kernel fault after ") + after);
	if (hosted::bh_depth() != 0 || hosted::in_softirq() || hosted::softirq_pending())
		finding(std::string("softirq state not back to idle after ") + after);

	uint64_t runs = hosted::tasklet_runs();
	uint64_t new_runs = runs - runs_seen_;
	runs_seen_ = runs;

	qvmodel::Snapshot got = qvmodel::snapshot_table();
	if (!got.problems.empty())
		finding(std::string("table damaged after ") + after + ":\n" + join(got.problems));
	std::vector<std::string> lines = hosted::take_log();

	// The module's figures, as its own file reads them.
	qvmodel::Figures figures;
	uint32_t cap = 0;
	if (hosted::module_loaded()) {
		quorvane_table_lock lock;
		figures = {quorvane_counts.refused, quorvane_counts.no_memory, quorvane_counts.arp_miss,
			   quorvane_counts.log_suppressed};
		cap = quorvane_max_hosts;
		if (quorvane_counts.hosts != got.hosts.size())
			finding(std::string("the host count is not the table's after ") + after);
	}

	std::string why;
	for (Model m : candidates) {
		m.sampler_runs(new_runs);
		std::string diff = qvmodel::compare_hosts(m.hosts, got.hosts);
		if (hosted::module_loaded() && (m.figures != figures || m.max_hosts != cap))
			diff += "figures differ: the module has " + std::to_string(figures.refused) + " " +
				std::to_string(figures.no_memory) + " " + std::to_string(figures.arp_miss) +
				" " + std::to_string(figures.log_suppressed) + " cap " +
				std::to_string(cap) + "\n";
		if (diff.empty() && m.log == lines) {
			model_ = m;
			model_.log.clear();
			return;
		}
		why += "candidate:\n" + diff + "expected log:\n" + join(m.log);
	}
	finding(std::string("table or log differs from the count after ") + after + "\n" + why +
		"kernel log:\n" + join(lines));
}

void Run::finish()
{
	if (hosted::module_loaded()) {
		hosted::unload_module();
		model_.unload();
		check("the final unload");
	}
	if (hosted::alloc_stats().blocks != 0)
		finding("blocks left after unload");
	hosted::reset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	Run run(in);

	while (in.remaining_bytes() > 0)
		run.step();
	run.finish();
	return 0;
}
