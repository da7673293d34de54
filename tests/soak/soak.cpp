// quorvane-soak: a long run of the module on the hosted kernel.
//
// Ten million packets (by default) over ten thousand hosts, both ways, with
// deletions, listings, ARP churn, process-context sends and sampler runs
// mixed in. An independent count (qvmodel::Model) runs beside the module;
// the listing and the table are compared with it ten times along the way and
// at the end, and the log lines throughout. Unloading must leave no block.
//
// The run has no cap (max_hosts=0), so every host is a record.
//
// Then spoofed source addresses, twice: with no cap, the cost of never
// ageing records out (frames from ever new addresses until the module's
// memory reaches 64 MiB); with the default cap, what the cap bounds (the
// same flood leaves the memory at the cap's records and counts the rest as
// refused).
//
// Exit status 0 when every check held, 1 on the first that did not, 2 for a
// bad command line.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "accounting/accounting.h"
#include "hosted/clock.h"
#include "hosted/net.h"
#include "support/proc_file.h"
#include "support/table_snapshot.h"

namespace {

using qvmodel::Mac;

struct Options {
	uint64_t packets = 10000000;
	uint32_t hosts = 10000;
	uint64_t seed = 1;
	uint64_t spoof_bytes = 64ull << 20; // 0: no spoofing run
};

// splitmix64: a fixed sequence for a given seed.
struct Random {
	uint64_t state;
	uint64_t next()
	{
		uint64_t z = (state += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}
	uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

[[noreturn]] void fail(const std::string &what)
{
	std::fprintf(stderr, "quorvane-soak: %s\n", what.c_str());
	for (const auto &f : hosted::faults())
		std::fprintf(stderr, "quorvane-soak: kernel: %s\n", f.c_str());
	std::exit(1);
}

// Host i: a locally administered unicast address and 10.x.y.z.
Mac host_mac(uint32_t i)
{
	return {0x02, 0x51, static_cast<u8>(i >> 24), static_cast<u8>(i >> 16),
		static_cast<u8>(i >> 8), static_cast<u8>(i)};
}
uint32_t host_ip(uint32_t i) { return 0x0a000000u + i + 1; }

constexpr Mac gateway = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint32_t gateway_ip = 0x0aff0001u; // 10.255.0.1, outside the hosts

class Soak {
public:
	explicit Soak(const Options &o) : opt_(o), rnd_{o.seed} {}
	void run();
	void spoof();

private:
	void rx(uint32_t host, uint32_t len, const char *in = "br-lan", bool group_dst = false);
	void tx(uint32_t ip, uint32_t len, hosted::Context ctx, const char *out = "br-lan");
	void del(uint32_t host);
	void churn_neighbour(uint32_t host);
	void advance(int64_t ms);
	void compare(const char *when);
	void take_log(const char *when);

	Options opt_;
	Random rnd_;
	qvmodel::Model model_;
	net_device *br_ = nullptr;
	uint64_t runs_seen_ = 0;
	uint64_t sent_ = 0, counted_rx_ = 0, counted_tx_ = 0;
	uint64_t deletes_ = 0, listings_ = 0, log_lines_ = 0;
	size_t listed_bytes_ = 0;
};

void Soak::rx(uint32_t host, uint32_t len, const char *in, bool group_dst)
{
	qvmodel::Rx p;
	p.in = in;
	p.skbdev = in;
	p.src = host_mac(host);
	p.dst = gateway;
	if (group_dst)
		p.dst = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
	p.len = len;
	net_device *dev = hosted::device(in);
	sk_buff skb = hosted::make_packet(dev, len, ETH_P_IP, host_ip(host), gateway_ip);
	hosted::set_mac_header(skb, p.dst.data(), p.src.data());
	hosted::receive(skb, dev);
	model_.now = hosted::get_jiffies();
	model_.rx(p);
	sent_++;
}

void Soak::tx(uint32_t ip, uint32_t len, hosted::Context ctx, const char *out)
{
	qvmodel::Tx p;
	p.out = out;
	p.saddr = gateway_ip;
	p.daddr = ip;
	p.len = len;
	net_device *dev = hosted::device(out);
	hosted::transmit(hosted::make_packet(dev, len, ETH_P_IP, gateway_ip, ip), dev, ctx);
	model_.now = hosted::get_jiffies();
	model_.tx(p);
	sent_++;
}

// The delete command, written to the proc file as root writes it.
void Soak::del(uint32_t host)
{
	Mac m = host_mac(host);
	std::string text = qvmodel::mac_text(m) + "\n";
	if (qvmodel::write_proc(text, text.size(), false) != static_cast<ssize_t>(text.size()))
		fail("the delete command failed");
	model_.del(m);
	deletes_++;
}

// The host's ARP entry vanishes, comes back without an address, or comes
// back resolved.
void Soak::churn_neighbour(uint32_t host)
{
	switch (rnd_.below(3)) {
	case 0:
		if (hosted::neigh_remove(host_ip(host), br_) !=
		    model_.neigh_remove(host_ip(host), "br-lan"))
			fail("the ARP table and the count disagree");
		break;
	case 1:
		hosted::neigh_set(host_ip(host), std::vector<u8>(6, 0), br_);
		model_.neigh_set(host_ip(host), "br-lan", std::vector<u8>(6, 0));
		break;
	default: {
		Mac m = host_mac(host);
		hosted::neigh_set(host_ip(host), std::vector<u8>(m.begin(), m.end()), br_);
		model_.neigh_set(host_ip(host), "br-lan", std::vector<u8>(m.begin(), m.end()));
	}
	}
}

void Soak::advance(int64_t ms)
{
	hosted::advance_ms(ms);
	uint64_t runs = hosted::tasklet_runs();
	model_.sampler_runs(runs - runs_seen_);
	runs_seen_ = runs;
}

void Soak::take_log(const char *when)
{
	std::vector<std::string> lines = hosted::take_log();
	if (lines != model_.log)
		fail(std::string("log differs from the count ") + when + ": " +
		     std::to_string(lines.size()) + " lines, " + std::to_string(model_.log.size()) +
		     " expected");
	log_lines_ += lines.size();
	model_.log.clear();
	if (!hosted::faults().empty())
		fail(std::string("kernel fault ") + when);
	if (hosted::neigh_refs() != 0)
		fail(std::string("neighbour references held ") + when);
}

// The listing, read through the proc file, and the table itself must both
// equal the count.
void Soak::compare(const char *when)
{
	take_log(when);
	std::string why;
	std::optional<std::string> text = qvmodel::read_proc(4096, why);
	if (!text)
		fail(std::string("reading the listing ") + when + ": " + why);
	auto listed = qvmodel::parse_listing(*text, why);
	if (!listed)
		fail(std::string("the listing ") + when + ": " + why);
	std::string diff = qvmodel::compare_hosts(model_.hosts, *listed);
	if (!diff.empty())
		fail(std::string("the listing differs from the count ") + when + ":\n" +
		     diff.substr(0, 2000));
	qvmodel::Snapshot s = qvmodel::snapshot_table();
	if (!s.problems.empty())
		fail(std::string("table damaged ") + when + ": " + s.problems[0]);
	diff = qvmodel::compare_hosts(model_.hosts, s.hosts);
	if (!diff.empty())
		fail(std::string("table differs from the count ") + when + ":\n" +
		     diff.substr(0, 2000));
	listings_++;
	listed_bytes_ = text->size();
}

void Soak::run()
{
	hosted::reset();
	br_ = hosted::device("br-lan");
	hosted::device("eth0");
	if (hosted::load_module(quorvane_module, "max_hosts=0") != 0)
		fail("load failed");
	model_.load("0");

	// Most hosts resolve; every 50th has no ARP entry and every 50th one
	// without an address, so both miss paths run all along.
	for (uint32_t i = 0; i < opt_.hosts; i++) {
		if (i % 50 == 7)
			continue;
		Mac m = i % 50 == 13 ? Mac{} : host_mac(i);
		hosted::neigh_set(host_ip(i), std::vector<u8>(m.begin(), m.end()), br_);
		model_.neigh_set(host_ip(i), "br-lan", std::vector<u8>(m.begin(), m.end()));
	}

	const uint64_t listing_every = opt_.packets / 10 ? opt_.packets / 10 : 1;
	auto start = std::chrono::steady_clock::now();
	while (sent_ < opt_.packets) {
		uint32_t host = rnd_.below(opt_.hosts);
		uint32_t len = 40 + rnd_.below(1461);
		uint32_t pick = rnd_.below(1000);
		if (pick < 540)
			rx(host, len);
		else if (pick < 900)
			tx(host_ip(host), len, hosted::Context::softirq);
		else if (pick < 980)
			tx(host_ip(host), len, hosted::Context::process);
		else if (pick < 985)
			rx(host, len, "eth0");
		else if (pick < 990)
			rx(host, len, "br-lan", true);
		else if (pick < 995)
			tx(host_ip(host), len, hosted::Context::softirq, "eth0");
		else // to an address off the LAN
			tx(0xc0a80000u + rnd_.below(65536), len, hosted::Context::softirq);

		if (sent_ % 1000 == 0)
			advance(20); // 200 s of simulated time in all: a hundred sampler runs
		if (sent_ % 5000 == 0)
			churn_neighbour(rnd_.below(opt_.hosts));
		if (sent_ % 20000 == 0)
			del(rnd_.below(opt_.hosts));
		if (sent_ % 10000 == 0)
			take_log("during the run");
		if (sent_ % listing_every == 0)
			compare("at a listing");
	}
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	double secs = took.count();
	compare("at the end");

	for (const auto &[m, h] : model_.hosts) {
		counted_rx_ += h.rx;
		counted_tx_ += h.tx;
	}
	hosted::AllocStats mem = hosted::alloc_stats();
	size_t records = model_.hosts.size();
	hosted::unload_module();
	model_.unload();
	take_log("at unload");
	if (hosted::alloc_stats().blocks != 0)
		fail("unload left " + std::to_string(hosted::alloc_stats().blocks) + " blocks");

	std::printf("soak: %" PRIu64 " packets over %u hosts in %.1f s (%.0f packets/s)\n", sent_,
		    opt_.hosts, secs, static_cast<double>(sent_) / secs);
	std::printf("soak: %zu hosts at the end, %" PRIu64 " bytes to them and %" PRIu64
		    " from them, all equal to the count\n",
		    records, counted_rx_, counted_tx_);
	std::printf("soak: %" PRIu64 " deletions, %" PRIu64 " listings (the last %zu bytes), "
		    "%" PRIu64 " sampler runs, %" PRIu64 " log lines checked\n",
		    deletes_, listings_, listed_bytes_, runs_seen_, log_lines_);
	std::printf("soak: module memory before unload: %zu blocks, %zu bytes; after: 0 blocks\n",
		    mem.blocks, mem.bytes);
}

// The record's layout on the 32-bit target: pointers of 4 bytes, 64-bit
// fields aligned to 8 as the MIPS o32 ABI aligns them.
struct target_entry {
	uint32_t next, pprev, index_next;
	u8 mac[ETH_ALEN];
	char ifname[QUORVANE_IFNAME_LEN];
	u32 prev_rx_jiffies, prev_tx_jiffies, last_rx_jiffies, last_tx_jiffies;
	u64 online_timer;
	u32 ageing_timer;
	s32 is_ap, assoc;
	u64 prev_rx_bytes, prev_tx_bytes, rx_bytes, tx_bytes;
	u32 rx_rate, tx_rate, max_rx_rate, max_tx_rate;
};

// The smallest general kmalloc cache that holds n bytes, with the smallest
// cache min_size (caches 96 and 192 exist only while it is below them).
size_t kmalloc_class(size_t n, size_t min_size)
{
	for (size_t c = min_size; c <= (1u << 22); c *= 2) {
		if (c == 64 && min_size <= 32 && n > 64 && n <= 96)
			return 96;
		if (c == 128 && min_size <= 64 && n > 128 && n <= 192)
			return 192;
		if (n <= c)
			return c;
	}
	return 0;
}

// Frames from n new source addresses, counted from `first`.
static void spoof_frames(net_device *br, uint64_t first, uint64_t n)
{
	for (uint64_t f = first; f < first + n; f++) {
		Mac m = {0x02,
			 0x5f,
			 static_cast<u8>(f >> 24),
			 static_cast<u8>(f >> 16),
			 static_cast<u8>(f >> 8),
			 static_cast<u8>(f)};
		sk_buff skb = hosted::make_packet(br, 84, ETH_P_IP, 0, 0);
		hosted::set_mac_header(skb, gateway.data(), m.data());
		hosted::receive(skb, br);
	}
	hosted::take_log();
}

void Soak::spoof()
{
	hosted::reset();
	net_device *br = hosted::device("br-lan");
	if (hosted::load_module(quorvane_module, "max_hosts=0") != 0)
		fail("load failed");
	size_t table = hosted::alloc_stats().bytes;

	// New source addresses until the module's memory reaches the limit,
	// measured every 1024 frames (each measurement walks every block).
	uint64_t frames = 0;
	hosted::AllocStats s{};
	for (;;) {
		spoof_frames(br, frames, 1024);
		frames += 1024;
		s = hosted::alloc_stats();
		if (s.bytes >= opt_.spoof_bytes)
			break;
	}
	if (!hosted::faults().empty())
		fail("kernel fault while spoofing");
	size_t records = s.blocks - 2; // less the chain heads and the index
	size_t per_record = (s.bytes - table) / records;
	if (table + records * per_record != s.bytes || records != frames)
		fail("records of unequal size, or a frame that added none");
	// The frame whose record first takes the module to the limit.
	uint64_t needed = (opt_.spoof_bytes - table + per_record - 1) / per_record;
	hosted::unload_module();
	if (hosted::alloc_stats().blocks != 0)
		fail("unload after spoofing left blocks");

	// The same flood against the default cap: three times as many new
	// addresses as it allows.
	if (hosted::load_module(quorvane_module) != 0)
		fail("load failed");
	size_t capped_table = hosted::alloc_stats().bytes;
	const uint64_t cap = QUORVANE_MAX_HOSTS_DEFAULT, flood = 3 * cap;
	spoof_frames(br, 0, flood);
	hosted::AllocStats c = hosted::alloc_stats();
	unsigned long refused;
	{
		quorvane_table_lock lock;
		refused = quorvane_counts.refused;
	}
	if (c.blocks != 2 + cap || c.bytes != capped_table + cap * per_record || refused != flood - cap)
		fail("the cap did not bound the flood: " + std::to_string(c.blocks) + " blocks, " +
		     std::to_string(refused) + " refused");
	if (!hosted::faults().empty())
		fail("kernel fault while spoofing against the cap");
	hosted::unload_module();
	if (hosted::alloc_stats().blocks != 0)
		fail("unload after the capped flood left blocks");
	std::printf("spoof: with the default cap of %" PRIu64 ", %" PRIu64
		    " spoofed addresses leave %zu bytes of hosted allocations (%" PRIu64
		    " records), %lu frames refused\n",
		    cap, flood, c.bytes, cap, refused);

	const double mib = static_cast<double>(opt_.spoof_bytes) / (1 << 20);
	std::printf("spoof: hosted record %zu bytes (table %zu bytes); %" PRIu64
		    " spoofed source addresses reach %.0f MiB of hosted allocations\n",
		    per_record, table, needed, mib);
	const size_t target = sizeof(target_entry);
	// A MIPS kernel without coherent DMA aligns kmalloc to 128 bytes, which
	// leaves out the 96- and 192-byte caches.
	for (size_t min_size : {8u, 128u}) {
		size_t cls = kmalloc_class(target, min_size);
		std::printf("spoof: target record %zu bytes in kmalloc-%zu (kmalloc caches from "
			    "%zu bytes); %" PRIu64 " spoofed addresses fill %.0f MiB\n",
			    target, cls, min_size, (opt_.spoof_bytes + cls - 1) / cls, mib);
	}
}

bool number(const char *s, uint64_t &out)
{
	char *end = nullptr;
	errno = 0;
	out = std::strtoull(s, &end, 10);
	return *s && *end == '\0' && errno == 0;
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; i += 2) {
		std::string a = argv[i];
		uint64_t v = 0;
		bool ok = i + 1 < argc && number(argv[i + 1], v);
		if (a == "--packets" && ok)
			o.packets = v;
		else if (a == "--hosts" && ok && v >= 1 && v <= 1000000)
			o.hosts = static_cast<uint32_t>(v);
		else if (a == "--seed" && ok)
			o.seed = v;
		else if (a == "--spoof-mib" && ok && v <= 4096)
			o.spoof_bytes = v << 20;
		else {
			std::fprintf(stderr, "usage: quorvane-soak [--packets N] [--hosts N] "
					     "[--seed N] [--spoof-mib N]\n");
			return 2;
		}
	}
	Soak soak(o);
	soak.run();
	if (o.spoof_bytes)
		soak.spoof();
	return 0;
}
