// quorvane-sim replay end to end: the shared captures through the simulated
// gateway, checked against a count made here, by a reader of our own, with
// the module's counting rules; and the refusal of input that is no capture.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "capture_builder.h"
#include "hosted/hosted.h"
#include "kernel_run.h"
#include "listing.h"
#include "replay.h"
#include "script.h"

namespace {

namespace fs = std::filesystem;
using Mac = std::array<uint8_t, 6>;

struct Counts {
	uint64_t rx = 0, tx = 0;
	bool operator==(const Counts &) const = default;
};

std::string mac_upper(const Mac &m)
{
	char buf[18];
	std::snprintf(buf, sizeof(buf), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3],
		      m[4], m[5]);
	return buf;
}

uint32_t rd32(const std::string &s, size_t at, bool big)
{
	auto b = [&](size_t i) { return uint32_t(uint8_t(s[at + i])); };
	return big ? b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)
		   : b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}

// The frames of a classic pcap file, read without the reader under test.
std::vector<std::string> classic_frames(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (s.size() < 24)
		throw std::runtime_error(path + ": too short");
	bool big = uint8_t(s[0]) == 0xa1;
	std::vector<std::string> frames;
	for (size_t off = 24; off + 16 <= s.size();) {
		uint32_t caplen = rd32(s, off + 8, big);
		frames.push_back(s.substr(off + 16, caplen));
		off += 16 + caplen;
	}
	return frames;
}

// What the module must report for each host when the capture's frames pass
// the gateway: into br-lan, a host's first IPv4 frame makes it known and is
// not counted, later ones add to tx; a frame to or from a group address is
// ignored, as is a source made only of 00 and ff bytes. Out of br-lan, a
// packet counts in rx of the host whose MAC ARP gave for its destination
// before it, when that host is known. Lengths are the IPv4 total length.
std::map<std::string, Counts> expected_counts(const std::string &path, const Mac &gw)
{
	std::map<uint32_t, Mac> neigh;
	std::map<Mac, Counts> known;
	for (const std::string &f : classic_frames(path)) {
		if (f.size() < 14)
			continue;
		auto u8 = [&](size_t i) { return uint8_t(f[i]); };
		auto be16 = [&](size_t i) { return unsigned(u8(i)) << 8 | u8(i + 1); };
		auto be32 = [&](size_t i) { return uint32_t(be16(i)) << 16 | be16(i + 2); };
		Mac dst, src;
		for (int i = 0; i < 6; i++) {
			dst[i] = u8(i);
			src[i] = u8(6 + i);
		}
		unsigned type = be16(12);
		if (type == 0x0806 && f.size() >= 14 + 28) {
			Mac sha;
			for (int i = 0; i < 6; i++)
				sha[i] = u8(22 + i);
			uint32_t spa = be32(28);
			if (sha != gw && !(sha[0] & 1) && sha != Mac{} && spa)
				neigh[spa] = sha;
			continue;
		}
		if (type != 0x0800 || f.size() < 14 + 20 || u8(14) >> 4 != 4)
			continue;
		uint32_t len = be16(16);
		if (src == gw) {
			auto n = neigh.find(be32(30));
			if (n != neigh.end() && known.count(n->second))
				known[n->second].rx += len;
		} else if (dst == gw || (dst[0] & 1)) {
			bool refused = true;
			for (uint8_t b : src)
				refused &= b == 0 || b == 0xff;
			if ((dst[0] & 1) || (src[0] & 1) || refused)
				continue;
			auto k = known.find(src);
			if (k == known.end())
				known[src] = {};
			else
				k->second.tx += len;
		}
	}
	std::map<std::string, Counts> out;
	for (const auto &[mac, c] : known)
		out[mac_upper(mac)] = c;
	return out;
}

struct SimRun {
	int status;
	std::string out, err;
};

SimRun replay(const sim::ReplayOptions &o)
{
	std::ostringstream out, err;
	std::istringstream no_input;
	int status = sim::run_replay(o, no_input, out, err);
	hosted::reset();
	return {status, out.str(), err.str()};
}

// The listing printed after the last heading.
std::vector<sim::ListingRow> final_listing(const std::string &out)
{
	size_t at = out.rfind(": end of capture ---\n");
	if (at == std::string::npos)
		throw std::runtime_error("no final listing in:\n" + out);
	return sim::parse_listing(out.substr(out.find('\n', at) + 1));
}

struct CaptureCase {
	const char *file;
	const char *gateway; // named with --gateway, or nullptr: picked by the rule
	const char *picked;  // the gateway the rule picks
	size_t hosts;
	uint64_t tx_total, rx_total; // over all hosts
};

void PrintTo(const CaptureCase &c, std::ostream *os)
{
	*os << c.file << (c.gateway ? std::string(" --gateway ") + c.gateway : "");
}

// The figures each capture must give, from the counting rules above.
const CaptureCase captures[] = {
	{"afs.pcap", nullptr, "00:e0:f9:cc:18:00", 2, 55112, 0},
	{"bgp-4byte-asn.pcap", nullptr, "02:01:00:01:00:00", 4, 2279, 3048},
	{"bgp-4byte-asn.pcap", "da:b0:33:db:52:8f", nullptr, 1, 582, 623},
	{"dhcp-rfc4388.pcap", nullptr, "74:83:ef:07:d0:a9", 1, 5456, 5530},
	{"mptcp-v0.pcap", nullptr, "16:51:53:04:3f:55", 1, 14989, 0},
	{"of10_s4810.pcap", nullptr, "00:01:e8:8a:e0:e4", 1, 7012, 0},
	{"pim-packet-assortment.pcap", nullptr, "10:00:00:00:00:02", 3, 39426, 0},
	{"ssh.pcap", nullptr, "8c:85:90:3f:77:dd", 1, 4543, 0},
	{"ssh.pcap", "d4:ca:6d:2e:7f:67", nullptr, 1, 6537, 0},
};

std::string captures_dir() { return std::string(QUORVANE_SHARED_DIR) + "/captures"; }

class SharedCapture : public ::testing::TestWithParam<CaptureCase> {
protected:
	void SetUp() override
	{
		if (!fs::is_directory(captures_dir()))
			GTEST_SKIP() << "no shared captures at " << captures_dir()
				     << ": the end-to-end replay tests need them";
	}
};

TEST_P(SharedCapture, CountsMatchAnIndependentCount)
{
	const CaptureCase &c = GetParam();
	sim::ReplayOptions o;
	o.capture = captures_dir() + "/" + c.file;
	if (c.gateway) {
		ASSERT_TRUE(sim::parse_mac(c.gateway, o.gateway.data()));
		o.have_gateway = true;
	}
	SimRun r = replay(o);
	ASSERT_EQ(r.status, 0) << r.err;

	Mac gw = o.gateway;
	if (!c.gateway) {
		EXPECT_NE(r.err.find(std::string("gateway ") + c.picked + " "), std::string::npos)
			<< r.err;
		ASSERT_TRUE(sim::parse_mac(c.picked, gw.data()));
	} else {
		EXPECT_EQ(r.err.find("gateway "), std::string::npos) << r.err;
	}
	// One summary line, nothing else but the pick.
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.gateway ? 1 : 2) << r.err;
	EXPECT_NE(r.err.find("quorvane-sim: replay: "), std::string::npos);

	std::map<std::string, Counts> want = expected_counts(o.capture, gw);
	std::map<std::string, Counts> got;
	uint64_t tx = 0, rx = 0;
	for (const auto &row : final_listing(r.out)) {
		EXPECT_EQ(row.ifname, "br-lan") << row.mac;
		EXPECT_TRUE(got.emplace(row.mac, Counts{row.rx_bytes, row.tx_bytes}).second)
			<< row.mac << " listed twice";
		tx += row.tx_bytes;
		rx += row.rx_bytes;
	}
	EXPECT_EQ(got, want);
	EXPECT_EQ(got.size(), c.hosts);
	EXPECT_EQ(tx, c.tx_total);
	EXPECT_EQ(rx, c.rx_total);
}

INSTANTIATE_TEST_SUITE_P(Captures, SharedCapture, ::testing::ValuesIn(captures),
			 [](const auto &info) {
				 std::string n = info.param.file;
				 n = n.substr(0, n.find('.'));
				 if (info.param.gateway)
					 n += "_named_gateway";
				 for (char &ch : n)
					 if (!isalnum(static_cast<unsigned char>(ch)))
						 ch = '_';
				 return n;
			 });

TEST(Replay, SamplerAndPeriodicListingsFollowCaptureTime)
{
	if (!fs::is_directory(captures_dir()))
		GTEST_SKIP() << "no shared captures at " << captures_dir();
	// afs.pcap spans 129 s: listings at 30, 60, 90 and 120 s, then the end.
	sim::ReplayOptions o;
	o.capture = captures_dir() + "/afs.pcap";
	o.every_ms = 30000;
	o.plot = ::testing::TempDir() + "quorvane_replay_afs.svg";
	SimRun r = replay(o);
	ASSERT_EQ(r.status, 0) << r.err;
	for (const char *h : {"--- t=30s ---\n", "--- t=60s ---\n", "--- t=90s ---\n",
			      "--- t=120s ---\n"})
		EXPECT_NE(r.out.find(h), std::string::npos) << h;
	EXPECT_EQ(r.out.find("--- t=150s ---"), std::string::npos);
	// The sampler has run every 2 s of capture time: online_timer says so.
	auto rows = final_listing(r.out);
	ASSERT_FALSE(rows.empty());
	uint64_t longest = 0;
	for (const auto &row : rows)
		longest = std::max(longest, row.online_timer);
	EXPECT_GE(longest, 126u);
	EXPECT_LE(longest, 128u);

	std::ifstream svg(o.plot);
	std::stringstream text;
	text << svg.rdbuf();
	EXPECT_NE(text.str().find("<polyline"), std::string::npos);
	// Replayed hosts have no names: a panel is titled by its MAC.
	EXPECT_NE(text.str().find(">00:60:08:9F:B1:F3</tspan>"), std::string::npos);
	std::remove(o.plot.c_str());
}

// Damaged or foreign files: exit status 2, one clear line, nothing printed.
TEST(Replay, RefusesWhatIsNoEthernetCapture)
{
	using qvtest::PcapBuilder;
	qvtest::Bytes eth = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
	std::string good = PcapBuilder().frame(1, 0, eth).str();
	struct Case {
		const char *what;
		std::string bytes;
		const char *message;
	} cases[] = {
		{"text", "just some text\n", "not a packet capture"},
		{"cut record", good.substr(0, good.size() - 3), "truncated record"},
		{"link type 113", PcapBuilder({false, false, 113, 65535}).frame(1, 0, eth).str(),
		 "unsupported link type 113"},
		{"absurd snaplen", PcapBuilder({false, false, 1, 0xffffffff}).str(),
		 "absurd snapshot length"},
		{"no IPv4 unicast frame", PcapBuilder().str(), "name it with --gateway"},
	};
	std::string path = ::testing::TempDir() + "quorvane_replay_bad.pcap";
	for (const auto &c : cases) {
		std::ofstream(path, std::ios::binary) << c.bytes;
		sim::ReplayOptions o;
		o.capture = path;
		SimRun r = replay(o);
		EXPECT_EQ(r.status, 2) << c.what;
		EXPECT_EQ(r.out, "") << c.what;
		EXPECT_EQ(r.err.rfind("quorvane-sim: " + path + ": ", 0), 0u)
		    << c.what << ": " << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
	}
	std::remove(path.c_str());

	sim::ReplayOptions missing;
	missing.capture = ::testing::TempDir() + "no-such-capture.pcap";
	EXPECT_EQ(replay(missing).status, 2);
}

// A made-up gateway's capture: the frames that are of no use are counted in
// the summary line, and the rest still counts.
TEST(Replay, CountsUnusableFramesInOneLine)
{
	using qvtest::Bytes;
	using qvtest::PcapBuilder;
	Bytes gw = {2, 0, 0, 0, 0, 1}, host = {2, 0, 0, 0, 0, 2}, other = {2, 0, 0, 0, 0, 3};
	auto ipv4 = [](const Bytes &dst, const Bytes &src, uint16_t len) {
		Bytes f = dst;
		f.insert(f.end(), src.begin(), src.end());
		Bytes ip = {0x08, 0x00, 0x45, 0, uint8_t(len >> 8), uint8_t(len), 0, 0, 0, 0,
			    64,   6,    0,    0, 192, 168, 1, 2, 192, 168, 1, 1};
		f.insert(f.end(), ip.begin(), ip.end());
		f.resize(14 + len, 0);
		return f;
	};
	Bytes ipv6 = host;
	ipv6.insert(ipv6.begin(), gw.begin(), gw.end());
	ipv6.insert(ipv6.end(), {0x86, 0xdd, 0x60, 0, 0, 0});
	Bytes bad = ipv4(gw, host, 40);
	bad[14] = 0x65; // version 6 in an IPv4 frame
	std::string file = PcapBuilder({true, true})
				   .frame(100, 0, ipv4(gw, host, 40))         // learns host
				   .frame(100, 500000000, ipv4(gw, host, 60)) // counts 60
				   .frame(101, 0, ipv4(other, host, 50))      // not via the gateway
				   .frame(101, 0, ipv6)
				   .frame(102, 0, bad)
				   .frame(103, 0, Bytes(9, 1))
				   .str();
	std::string path = ::testing::TempDir() + "quorvane_replay_mixed.pcap";
	std::ofstream(path, std::ios::binary) << file;
	sim::ReplayOptions o;
	o.capture = path;
	o.have_gateway = true;
	o.gateway = {2, 0, 0, 0, 0, 1};
	SimRun r = replay(o);
	std::remove(path.c_str());
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("replay: 6 frames: 2 in through br-lan, 0 out through br-lan, 0 ARP; "
			     "4 not used (1 IPv4 neither to nor from the gateway, 1 neither IPv4 "
			     "nor ARP, 1 with a damaged IPv4 header or ARP body, 1 shorter than an "
			     "Ethernet header)\n"),
		  std::string::npos)
		<< r.err;
	auto rows = final_listing(r.out);
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].mac, "02:00:00:00:00:02");
	EXPECT_EQ(rows[0].tx_bytes, 60u);
	EXPECT_NE(r.out.find("--- t=3s: end of capture ---"), std::string::npos) << r.out;
}

// A gateway 02:00:00:00:00:01 and one host that sends a 100-byte packet to
// it every 100 ms for `ms` milliseconds.
std::string steady_capture(uint32_t ms)
{
	qvtest::PcapBuilder b;
	for (uint32_t t = 0; t <= ms; t += 100) {
		qvtest::Bytes f = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00,
				   0x45, 0, 0, 100, 0, 0, 0, 0, 64, 17, 0, 0,
				   192, 168, 1, 2, 192, 168, 1, 1};
		f.resize(14 + 100, 0);
		b.frame(1000 + t / 1000, (t % 1000) * 1000, f);
	}
	return b.str();
}

SimRun replay_stdin(const sim::ReplayOptions &o, const std::string &input)
{
	std::ostringstream out, err;
	std::istringstream in(input);
	int status = sim::run_replay(o, in, out, err);
	hosted::reset();
	return {status, out.str(), err.str()};
}

TEST(Replay, ReadsStandardInputAsItReadsAFile)
{
	std::string capture = steady_capture(5000);
	std::string path = ::testing::TempDir() + "quorvane_replay_steady.pcap";
	std::ofstream(path, std::ios::binary) << capture;
	sim::ReplayOptions o;
	o.capture = path;
	o.every_ms = 2000;
	SimRun from_file = replay(o);
	std::remove(path.c_str());
	o.capture = "-";
	SimRun from_stdin = replay_stdin(o, capture);
	ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
	EXPECT_EQ(from_stdin.out, from_file.out);
	EXPECT_EQ(from_stdin.err, from_file.err);
	auto rows = final_listing(from_stdin.out);
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].tx_bytes, 50u * 100);
	EXPECT_EQ(rows[0].tx_rate, 1000u); // ten packets a second

	// Damaged input from a pipe is refused as a damaged file is, naming
	// standard input; so is no input at all.
	for (std::string bad : {std::string("not a capture\n"), capture.substr(0, 30),
				std::string()}) {
		SimRun r = replay_stdin(o, bad);
		EXPECT_EQ(r.status, 2) << bad.size();
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.rfind("quorvane-sim: standard input: ", 0), 0u) << r.err;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
	}
}

TEST(Replay, RefusesADirectory)
{
	sim::ReplayOptions o;
	o.capture = ::testing::TempDir();
	SimRun r = replay(o);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "quorvane-sim: " + o.capture + ": is a directory, not a capture\n");
}

// Shorter than one sampler period: no rate was ever computed, and the chart
// and standard error say so instead of drawing empty axes.
TEST(Replay, ATooShortCaptureHasNothingToDraw)
{
	sim::ReplayOptions o;
	o.capture = "-";
	o.plot = ::testing::TempDir() + "quorvane_replay_short.svg";
	for (uint32_t ms : {0u, 1900u}) {
		SimRun r = replay_stdin(o, steady_capture(ms));
		ASSERT_EQ(r.status, 0) << r.err;
		std::string note = "nothing to draw: the capture lasts " +
				   sim::format_seconds(ms) + ", less than one sampler period (2 s)";
		EXPECT_NE(r.err.find("quorvane-sim: replay: " + o.plot + ": " + note + "\n"),
			  std::string::npos)
		    << r.err;
		std::ifstream in(o.plot);
		std::stringstream svg;
		svg << in.rdbuf();
		EXPECT_NE(svg.str().find(">" + note + "</text>"), std::string::npos) << svg.str();
		EXPECT_EQ(svg.str().find("<g class=\"panel\">"), std::string::npos);
		EXPECT_NE(svg.str().find("quorvane: standard input"), std::string::npos);
		std::remove(o.plot.c_str());
	}
	// One period is enough for a panel.
	SimRun r = replay_stdin(o, steady_capture(2000));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("nothing to draw"), std::string::npos) << r.err;
	std::ifstream in(o.plot);
	std::stringstream svg;
	svg << in.rdbuf();
	EXPECT_NE(svg.str().find("<g class=\"panel\">"), std::string::npos);
	std::remove(o.plot.c_str());
}

TEST(Replay, CommandLine)
{
	sim::ReplayOptions o =
		sim::parse_replay_args({"x.pcap", "--gateway", "AA:bb:cc:dd:ee:0f", "--every",
					"2.5", "--plot", "p.svg"});
	EXPECT_EQ(o.capture, "x.pcap");
	EXPECT_TRUE(o.have_gateway);
	EXPECT_EQ(o.gateway, (Mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}));
	EXPECT_EQ(o.every_ms, 2500u);
	EXPECT_EQ(o.plot, "p.svg");
	for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
		     {}, {"a", "b"}, {"a", "--every", "0"}, {"a", "--every", "1.2345"},
		     {"a", "--every", "-1"}, {"a", "--gateway", "aa:bb"}, {"a", "--gateway"},
		     {"a", "--verbose"}})
		EXPECT_THROW(sim::parse_replay_args(bad), sim::ScriptError) << bad.size();
}

} // namespace
