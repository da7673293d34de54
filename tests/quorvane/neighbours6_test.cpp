// IPv6 addresses by MAC: what the neighbour table keeps and in which order,
// the `ip -6 neigh` text and rtnetlink replies it is read from (damaged ones
// included), and how the list's outputs show them or, without a table, do
// not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <nlohmann/json.hpp>

#include "export.h"
#include "neighbours6.h"
#include "netlink6.h"
#include "support/dual_stack_host.h"
#include "table.h"

namespace {

// Checks the neighbour table, its two readers and the renderers. The table tests fill a
// qv::Ipv6Table through add(), parse_ip_neigh or parse_neigh_dump, and call finish() before they
// look a host up. v6, mac and of keep inputs and expectations short, while Dump builds netlink
// datagrams as plain bytes that a test can damage afterwards. The dump tests want sequence number
// 7 and interface index 4. The last two tests use no table: they hand ready-made address lists to
// the JSON, CSV and text renderers.
qv::Ipv6Bytes v6(const char *text)
{
	qv::Ipv6Bytes a{};
	// ASSERT_EQ cannot stand in a function that returns a value, so a bad literal is recorded as a
	// failure and the test goes on.
	EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
	return a;
}

// 0x02 makes a locally administered unicast MAC: mac(0x10) is 02:00:00:00:00:10. An odd first
// octet, such as 0x01, makes a group address.
qv::MacBytes mac(uint8_t last, uint8_t first = 0x02)
{
	return {first, 0, 0, 0, 0, last};
}

// A host that is not listed gives "(none)" instead of a null dereference, and stays distinct from
// one listed with no addresses.
std::vector<std::string> of(const qv::Ipv6Table &t, const char *listed_mac)
{
	const auto *a = t.find_listed(listed_mac);
	return a ? *a : std::vector<std::string>{"(none)"};
}

TEST(Ipv6Table, GlobalsBeforeLinkLocalSortedWithoutRepeats)
{
	qv::Ipv6Table t;
	// Seven adds, out of order and with 2001:db8::20 and fe80::1 given twice, must come out as
	// five addresses.
	for (const char *a : {"fe80::2", "2001:db8::20", "fe80::1", "fd00::1", "2001:db8::20",
			      "2001:db8::3", "fe80::1"})
		t.add(mac(0x10), v6(a));
	t.add(mac(0x11), v6("2001:db8::11"));
	t.finish();
	// The order is by value, not by text: ::3 comes before ::20, though "2" sorts before "3". The
	// unique local fd00::1 counts among the globals, ahead of fe80::.
	EXPECT_EQ(of(t, "02:00:00:00:00:10"),
		  (std::vector<std::string>{"2001:db8::3", "2001:db8::20", "fd00::1", "fe80::1",
					    "fe80::2"}));
	EXPECT_EQ(of(t, "02:00:00:00:00:11"), (std::vector<std::string>{"2001:db8::11"}));
	EXPECT_EQ(t.find_listed("02:00:00:00:00:12"), nullptr);
	EXPECT_EQ(t.hosts(), 2u);
}

TEST(Ipv6Table, AddressesAndMacsThatNameNoHostAreLeftOut)
{
	qv::Ipv6Table t;
	// Multicast, unspecified, loopback and IPv4-mapped addresses, each with a good MAC, so only
	// the address can be the reason for refusal. Below it is the other way round.
	for (const char *a : {"ff02::1", "ff05::2", "::", "::1", "::ffff:192.168.1.1"})
		t.add(mac(0x10), v6(a));
	t.add({0, 0, 0, 0, 0, 0}, v6("2001:db8::1"));	      // no MAC
	t.add(mac(0x01, 0x01), v6("2001:db8::2"));	      // a group MAC
	t.add({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, v6("2001:db8::3"));
	t.finish();
	EXPECT_EQ(t.hosts(), 0u);
	EXPECT_EQ(t.entries(), 0u);
}

TEST(Ipv6Table, AFloodingHostIsCappedAndTheTableBounded)
{
	// One host holding thousands of entries (privacy addresses made up at
	// will): its row shows the cap, the globals first.
	qv::Ipv6Table t;
	char text[64];
	for (int i = 0; i < 5000; i++) {
		// Even i gives globals and odd i link-locals, 2500 of each, with falling suffixes: i = 0
		// gives 2001:db8::1388, i = 4999 gives fe80::1.
		std::snprintf(text, sizeof text, "%s::%x", i % 2 ? "fe80" : "2001:db8", 5000 - i);
		t.add(mac(0x66), v6(text));
	}
	t.add(mac(0x67), v6("fe80::67"));
	t.finish();
	auto flood = of(t, "02:00:00:00:00:66");
	ASSERT_EQ(flood.size(), qv::max_ipv6_per_host);
	for (const auto &a : flood)
		EXPECT_EQ(a.rfind("2001:db8::", 0), 0u) << a;
	// The lowest global arrives almost last, at i = 4998, so a cap that kept the first arrivals
	// would miss it. The cap has to apply to the sorted list.
	EXPECT_EQ(flood[0], "2001:db8::2");
	EXPECT_EQ(of(t, "02:00:00:00:00:67"), (std::vector<std::string>{"fe80::67"}));

	qv::Ipv6Table full;
	for (size_t i = 0; i < qv::max_ipv6_entries + 10; i++) {
		qv::Ipv6Bytes a = v6("2001:db8::");
		// The index fills the last four bytes, high byte first, so no address repeats and none can
		// be dropped as a duplicate: i = 258 ends in 01 02.
		a[12] = uint8_t(i >> 24), a[13] = uint8_t(i >> 16), a[14] = uint8_t(i >> 8), a[15] = uint8_t(i);
		full.add(mac(uint8_t(i % 200)), a);
	}
	// Checked without finish(): the bound holds while entries are added, and the ten beyond it are
	// counted, not stored.
	EXPECT_EQ(full.entries(), qv::max_ipv6_entries);
	EXPECT_EQ(full.dropped(), 10u);
}

// A device name, when present, must match whole, so br-lan2 is refused. The state is matched in
// upper case, and an address with a %zone suffix is not taken.
TEST(IpNeigh, TakesUsableEntriesOfTheBridgeOnly)
{
	struct Case {
		const char *line;
		bool kept;
	} cases[] = {
		{"2001:db8::1 dev br-lan lladdr 02:00:00:00:00:01 REACHABLE", true},
		{"2001:db8::2 dev br-lan lladdr 02:00:00:00:00:01 router STALE", true},
		{"2001:db8::3 dev br-lan lladdr 02:00:00:00:00:01 DELAY", true},
		{"2001:db8::4 dev br-lan lladdr 02:00:00:00:00:01 PROBE", true},
		{"2001:db8::5 dev br-lan lladdr 02:00:00:00:00:01 PERMANENT", true},
		{"2001:db8::6 lladdr 02:00:00:00:00:01 REACHABLE", true}, // `show dev br-lan`
		{"2001:db8::7 dev br-lan lladdr 02:00:00:00:00:01 used 10/10/3 probes 1 STALE\r", true},
		{"2001:db8::8 dev br-lan lladdr 02:00:00:00:00:01 FAILED", false},
		{"2001:db8::9 dev br-lan lladdr 02:00:00:00:00:01 INCOMPLETE", false},
		{"2001:db8::a dev br-lan lladdr 02:00:00:00:00:01 NOARP", false},
		{"2001:db8::b dev br-lan lladdr 02:00:00:00:00:01", false}, // no state
		{"2001:db8::c dev br-lan FAILED", false},
		{"2001:db8::d dev br-lan INCOMPLETE", false},
		{"2001:db8::e dev wan lladdr 02:00:00:00:00:01 REACHABLE", false},
		{"2001:db8::f dev br-lan2 lladdr 02:00:00:00:00:01 REACHABLE", false},
		{"2001:db8::10 dev br-lan lladdr 02:00:00:00:00:1 REACHABLE", false},
		{"2001:db8::11 dev br-lan lladdr 02:00:00:00:00:01:02 REACHABLE", false},
		{"2001:db8::12 dev br-lan lladdr REACHABLE", false},
		{"2001:db8::13 dev", false},
		{"10.0.0.1 dev br-lan lladdr 02:00:00:00:00:01 REACHABLE", false},
		{"2001:db8::zz dev br-lan lladdr 02:00:00:00:00:01 REACHABLE", false},
		{"2001:db8::14%br-lan dev br-lan lladdr 02:00:00:00:00:01 REACHABLE", false},
		{"ff02::1 dev br-lan lladdr 33:33:00:00:00:01 NOARP", false},
		{"2001:db8::15 dev br-lan lladdr 02:00:00:00:00:01 reachable", false},
		{"", false},
		{"   ", false},
	};
	// A fresh table for each line, so an entry kept by one case cannot hide the loss of another.
	for (const auto &c : cases) {
		qv::Ipv6Table t;
		qv::parse_ip_neigh(c.line, "br-lan", t);
		t.finish();
		EXPECT_EQ(t.hosts(), c.kept ? 1u : 0u) << c.line;
	}
	// A whole table, as `ip -6 neigh show` prints it.
	qv::Ipv6Table t;
	// The same MAC in both cases must become one host. A blank line and a last line without a
	// newline are part of the input.
	qv::parse_ip_neigh("fe80::1 dev br-lan lladdr 02:aa:bb:cc:dd:ee router STALE\n"
			   "2001:db8::8 dev br-lan lladdr 02:AA:BB:CC:DD:EE REACHABLE\n"
			   "\n2001:db8::9 dev br-lan FAILED\n"
			   "fe80::2 dev br-lan lladdr 02:00:00:00:00:02 DELAY",
			   "br-lan", t);
	t.finish();
	EXPECT_EQ(of(t, "02:AA:BB:CC:DD:EE"), (std::vector<std::string>{"2001:db8::8", "fe80::1"}));
	EXPECT_EQ(of(t, "02:00:00:00:00:02"), (std::vector<std::string>{"fe80::2"}));
}

TEST(IpNeigh, HostileTextIsLeftOutWithoutHarm)
{
	// The explicit length keeps the bytes after the NUL. A reader that took the address as a C
	// string would see a valid 2001:db8::1 and keep the entry.
	const char with_nul[] = "2001:db8::1\0 dev br-lan lladdr 02:00:00:00:00:01 REACHABLE";
	std::string nul(with_nul, sizeof with_nul - 1);
	std::string long_word(100000, 'a');
	for (const std::string &text :
	     {nul, long_word, "2001:db8::1 dev br-lan lladdr 02:00:00:00:00:01 " + long_word,
	      std::string("2001:db8::\x1b[2J dev br-lan lladdr 02:00:00:00:00:01 REACHABLE")}) {
		qv::Ipv6Table t;
		qv::parse_ip_neigh(text, "br-lan", t);
		t.finish();
		EXPECT_EQ(t.hosts(), 0u);
	}
}

// A datagram of an rtnetlink dump, built message by message.
class Dump {
public:
	// RTM_NEWNEIGH with the given attributes (NDA_DST, NDA_LLADDR unless
	// left empty).
	Dump &neigh(int ifindex, const char *dst, qv::MacBytes lladdr, uint16_t state = NUD_REACHABLE,
		    uint32_t seq = 7, uint8_t family = AF_INET6, uint8_t flags = 0, bool with_mac = true)
	{
		// An offset, not a pointer, because bytes may reallocate as the message grows.
		size_t at = begin(RTM_NEWNEIGH, seq);
		ndmsg nd{};
		nd.ndm_family = family;
		nd.ndm_ifindex = ifindex;
		nd.ndm_state = state;
		nd.ndm_flags = flags;
		put(&nd, sizeof nd);
		if (dst) {
			auto a = v6(dst);
			attr(NDA_DST, a.data(), a.size());
		}
		if (with_mac)
			attr(NDA_LLADDR, lladdr.data(), lladdr.size());
		end(at);
		return *this;
	}
	Dump &done(uint32_t seq = 7)
	{
		// No payload, so the length is that of the header alone, 16 bytes.
		end(begin(NLMSG_DONE, seq));
		return *this;
	}
	Dump &error(int err, uint32_t seq = 7)
	{
		size_t at = begin(NLMSG_ERROR, seq);
		nlmsgerr e{};
		// Netlink carries errors as negative errno values; callers pass the positive one.
		e.error = -err;
		put(&e, sizeof e);
		end(at);
		return *this;
	}
	// Public so that a test can append to a message neigh() has already closed. It leaves the
	// message's length alone, so the caller must rewrite that.
	void attr(uint16_t type, const void *p, size_t n)
	{
		rtattr a{};
		a.rta_type = type;
		// The length covers the 4-byte header and the payload but not the padding: a MAC gives 10,
		// and the resize below then fills up to 12.
		a.rta_len = uint16_t(RTA_LENGTH(n));
		put(&a, sizeof a);
		put(p, n);
		bytes.resize(NLMSG_ALIGN(bytes.size()));
	}
	std::vector<uint8_t> bytes;

private:
	// Writes the header with a zero length and returns its offset, which end() needs to fill the
	// length in.
	size_t begin(uint16_t type, uint32_t seq)
	{
		size_t at = bytes.size();
		nlmsghdr h{};
		h.nlmsg_type = type;
		h.nlmsg_seq = seq;
		h.nlmsg_flags = NLM_F_MULTI;
		put(&h, sizeof h);
		return at;
	}
	void end(size_t at)
	{
		uint32_t len = uint32_t(bytes.size() - at);
		// nlmsg_len is the first field of nlmsghdr, so it lies at the message's own offset.
		std::memcpy(bytes.data() + at, &len, sizeof len);
		bytes.resize(NLMSG_ALIGN(bytes.size()));
	}
	void put(const void *p, size_t n)
	{
		const auto *b = static_cast<const uint8_t *>(p);
		bytes.insert(bytes.end(), b, b + n);
	}
};

qv::DumpStep parse(const Dump &d, qv::Ipv6Table &t, std::string &why)
{
	return qv::parse_neigh_dump(d.bytes.data(), d.bytes.size(), 7, 4, t, why);
}

TEST(NetlinkDump, KeepsUsableEntriesOfTheBridgeOverSeveralDatagrams)
{
	qv::Ipv6Table t;
	std::string why;
	Dump first;
	// Only the first two entries are usable. Each of the others has its own MAC, so one kept by
	// mistake would raise hosts() above 2.
	first.neigh(4, "2001:db8::1", mac(1))
		.neigh(4, "fe80::1", mac(1), NUD_STALE)
		.neigh(5, "2001:db8::5", mac(5))			  // another interface
		.neigh(4, "2001:db8::6", mac(6), NUD_FAILED)
		.neigh(4, "2001:db8::7", mac(7), NUD_INCOMPLETE)
		.neigh(4, "2001:db8::8", mac(8), NUD_NOARP)
		.neigh(4, "2001:db8::9", mac(9), NUD_NONE)
		.neigh(4, "2001:db8::a", mac(10), NUD_REACHABLE, 8)	  // another request's
		.neigh(4, "2001:db8::b", mac(11), NUD_REACHABLE, 7, AF_INET)
		.neigh(4, "2001:db8::c", mac(12), NUD_REACHABLE, 7, AF_INET6, NTF_PROXY)
		.neigh(4, "2001:db8::d", mac(13), NUD_REACHABLE, 7, AF_INET6, 0, false)
		.neigh(4, nullptr, mac(14));
	// Without NLMSG_DONE the caller is asked for another datagram, and t keeps what it has so far.
	EXPECT_EQ(parse(first, t, why), qv::DumpStep::more);
	Dump second;
	second.neigh(4, "2001:db8::2", mac(2), NUD_PERMANENT).done();
	// Past NLMSG_DONE nothing is read.
	second.neigh(4, "2001:db8::3", mac(3));
	EXPECT_EQ(parse(second, t, why), qv::DumpStep::done);
	t.finish();
	EXPECT_EQ(of(t, "02:00:00:00:00:01"), (std::vector<std::string>{"2001:db8::1", "fe80::1"}));
	EXPECT_EQ(of(t, "02:00:00:00:00:02"), (std::vector<std::string>{"2001:db8::2"}));
	EXPECT_EQ(t.hosts(), 2u);
}

TEST(NetlinkDump, DamagedRepliesFailWithoutReadingPastThem)
{
	qv::Ipv6Table t;
	std::string why;
	Dump err;
	err.neigh(4, "2001:db8::1", mac(1)).error(EPERM);
	EXPECT_EQ(parse(err, t, why), qv::DumpStep::failed);
	EXPECT_NE(why.find(std::strerror(EPERM)), std::string::npos) << why;
	// codes the kernel never sends, the most negative int among them
	for (int code : {5, INT_MIN}) {
		Dump d;
		d.error(0);
		// Overwrites the error field, the first after the header, to get past the negation in
		// error(). INT_MIN matters because its negation does not fit an int.
		std::memcpy(d.bytes.data() + NLMSG_HDRLEN, &code, sizeof code);
		EXPECT_EQ(parse(d, t, why), qv::DumpStep::failed) << code;
		EXPECT_EQ(why, "the neighbour dump failed") << code;
	}

	Dump good;
	good.neigh(4, "2001:db8::1", mac(1)).done();
	// Cut anywhere inside a message: failed, never done.
	for (size_t n = 1; n < good.bytes.size() - NLMSG_HDRLEN; n++) {
		if (n == NLMSG_ALIGN(n) && n >= NLMSG_HDRLEN &&
		    qv::parse_neigh_dump(good.bytes.data(), n, 7, 4, t, why) == qv::DumpStep::more)
			continue; // a whole message ends here
		EXPECT_EQ(qv::parse_neigh_dump(good.bytes.data(), n, 7, 4, t, why), qv::DumpStep::failed)
			<< n;
	}
	// Lengths below a header would let a reader stand still or step into the middle of a message.
	// UINT32_MAX wraps to 0 when aligned up to four.
	for (uint32_t len : {0u, 1u, uint32_t(NLMSG_HDRLEN - 1), uint32_t(good.bytes.size() + 1), UINT32_MAX}) {
		auto bad = good.bytes;
		std::memcpy(bad.data(), &len, sizeof len);
		EXPECT_EQ(qv::parse_neigh_dump(bad.data(), bad.size(), 7, 4, t, why), qv::DumpStep::failed)
			<< len;
	}
	// An attribute longer than its message, or shorter than its header:
	// that entry is left out, the dump goes on.
	for (uint16_t rta_len : {uint16_t(0), uint16_t(2), uint16_t(200)}) {
		Dump d;
		d.neigh(4, "2001:db8::1", mac(1));
		// Offset 28, where NDA_DST starts; rta_len is its first field. The message length stays
		// right, so the reader can still find the next message.
		size_t first_attr = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg));
		std::memcpy(d.bytes.data() + first_attr, &rta_len, sizeof rta_len);
		d.neigh(4, "2001:db8::2", mac(2)).done();
		qv::Ipv6Table u;
		EXPECT_EQ(parse(d, u, why), qv::DumpStep::done) << rta_len;
		u.finish();
		EXPECT_EQ(u.find_listed("02:00:00:00:00:01"), nullptr) << rta_len;
		EXPECT_EQ(of(u, "02:00:00:00:00:02"), (std::vector<std::string>{"2001:db8::2"}));
	}
	// The last attribute runs past the end of its message and of the
	// datagram: its address is not read from beyond them.
	{
		Dump d;
		d.neigh(4, nullptr, mac(1));
		auto a = v6("2001:db8::1");
		d.attr(NDA_DST, a.data(), a.size());
		// The message is 60 bytes with NDA_DST at 40. Cutting 8 leaves 52, so only 8 of the
		// address's 16 bytes remain.
		std::vector<uint8_t> cut(d.bytes.begin(), d.bytes.end() - 8);
		uint32_t n = uint32_t(cut.size());
		// The message length is made to agree with the cut, so only the attribute overruns.
		std::memcpy(cut.data(), &n, sizeof n);
		qv::Ipv6Table u;
		EXPECT_EQ(qv::parse_neigh_dump(cut.data(), cut.size(), 7, 4, u, why), qv::DumpStep::more);
		EXPECT_EQ(u.entries(), 0u);
	}
	// Attributes of the wrong size are not taken as an address or a MAC.
	Dump odd;
	size_t at = odd.bytes.size();
	odd.neigh(4, nullptr, mac(1), NUD_REACHABLE, 7, AF_INET6, 0, false);
	// Starts like 2001:db8::, but eight bytes are too few for an address and too many for a MAC.
	uint8_t eight[8] = {0x20, 0x01, 0x0d, 0xb8};
	odd.attr(NDA_DST, eight, sizeof eight);
	odd.attr(NDA_LLADDR, eight, sizeof eight);
	// Takes the two appended attributes into the message; otherwise they would lie outside it and
	// go untested.
	uint32_t len = uint32_t(odd.bytes.size() - at);
	std::memcpy(odd.bytes.data() + at, &len, sizeof len);
	qv::Ipv6Table o;
	EXPECT_EQ(parse(odd, o, why), qv::DumpStep::more);
	EXPECT_EQ(o.entries(), 0u);
}

using qvtest::dual_stack_host;

TEST(Ipv6Outputs, WithoutATableEveryOutputIsAsBefore)
{
	// nullopt stands for no table at all, an empty list for a table that has nothing for this
	// host.
	std::vector<qv::Host> none = {dual_stack_host("02:00:00:00:00:01", std::nullopt)};
	std::vector<qv::Host> some = {dual_stack_host("02:00:00:00:00:01", std::vector<std::string>{"2001:db8::1"})};
	std::vector<qv::Host> empty = {dual_stack_host("02:00:00:00:00:01", std::vector<std::string>{})};
	EXPECT_EQ(qv::hosts_json(none).find("ipv6"), std::string::npos);
	EXPECT_EQ(qv::hosts_csv(some), qv::hosts_csv(none)); // the columns do not change
	for (bool option : {false, true})
		EXPECT_EQ(qv::render_table_text(none, {80, false, option}),
			  qv::render_table_text(none, {80, false, false}));
	EXPECT_EQ(qv::render_table_text(some, {80, false, false}),
		  qv::render_table_text(none, {80, false, false}));

	auto j = nlohmann::json::parse(qv::hosts_json(some));
	EXPECT_EQ(j[0]["ipv6"], nlohmann::json::array({"2001:db8::1"}));
	// A table without the host's addresses: no field either.
	EXPECT_EQ(qv::hosts_json(empty), qv::hosts_json(none));
}

TEST(Ipv6Outputs, TableLinesUnderTheAddressColumn)
{
	std::vector<qv::Host> hosts = {
		dual_stack_host("02:00:00:00:00:01", std::vector<std::string>{"2001:db8:1234:5678:9abc:def0:1234:5678", "fe80::1"}),
		dual_stack_host("02:00:00:00:00:02", std::vector<std::string>{})};
	hosts[0].name = "laptop";
	std::string text = qv::render_table_text(hosts, {80, false, true});
	std::vector<std::string> lines;
	// Counts on every line, the last included, ending in a newline.
	for (size_t at = 0; at < text.size();) {
		size_t eol = text.find('\n', at);
		lines.push_back(text.substr(at, eol - at));
		at = eol + 1;
	}
	// The header, the first host, its two addresses, and the second host, which adds no line of
	// its own for addresses.
	ASSERT_EQ(lines.size(), 5u) << text;
	size_t column = lines[0].find("ADDRESS");
	EXPECT_EQ(lines[1].find("192.168.1.10"), column);
	EXPECT_EQ(lines[2], std::string(column, ' ') + "2001:db8:1234:5678:9abc:def0:1234:5678");
	EXPECT_EQ(lines[3], std::string(column, ' ') + "fe80::1");
	EXPECT_EQ(lines[4].rfind("-", 0), 0u) << "the second host's own line";

	// Narrow: the ADDRESS column gives way, the addresses are indented by
	// two and cut at the width.
	for (const std::string &l : qv::render_table(hosts, {30, false, true}))
		EXPECT_LE(l.size(), 31u) << l;
	auto narrow = qv::render_table(hosts, {30, false, true});
	ASSERT_EQ(narrow.size(), 5u);
	EXPECT_EQ(narrow[0].find("ADDRESS"), std::string::npos);
	// Two blanks and the first 28 characters of the address make exactly 30; the newline is not
	// counted in the width.
	EXPECT_EQ(narrow[2], "  2001:db8:1234:5678:9abc:def0\n");
}

} // namespace
