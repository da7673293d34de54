/*
 * Filters neighbour entries down to usable pairs of host MAC and IPv6 address, and groups them by
 * MAC. parse_ip_neigh hands each line of text to parse_line, which calls Ipv6Table::add; that only
 * collects raw pairs in entries_. finish then sorts them, drops repeats and builds by_mac_, the
 * map that find_listed reads, so an added entry cannot be looked up until finish has run after it.
 */
#include "neighbours6.h"

#include <algorithm>
#include <arpa/inet.h>
#include <linux/neighbour.h>

#include "mac.h"
#include "sanitise.h"

namespace qv {

bool host_ipv6(const Ipv6Bytes &a)
{
	if (a[0] == 0xff)
		return false; // multicast
	bool zero10 = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; });
	if (zero10 && a[10] == 0xff && a[11] == 0xff)
		return false; // IPv4-mapped
	if (zero10 && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0)
		return a[15] > 1; // :: and ::1 are no host's; the rest (IPv4-compatible) is left
	return true;
}

bool host_mac(const MacBytes &m)
{
	// Bit 0 of the first byte marks a group address, as in 33:33:00:00:00:01, where 0x33 is odd.
	return !(m[0] & 1) && std::any_of(m.begin(), m.end(), [](uint8_t b) { return b != 0; });
}

bool usable_nud_state(uint16_t state)
{
	// A disqualifying bit wins over a usable one when both are set; a state of 0 passes here and
	// fails the second test.
	if (state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP))
		return false;
	return state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT);
}

bool Ipv6Table::add(const MacBytes &mac, const Ipv6Bytes &addr)
{
	if (!host_mac(mac) || !host_ipv6(addr))
		return true;
	// Repeats count towards the limit, since they are removed only in finish; entries refused
	// above do not count as dropped.
	if (entries_.size() >= max_ipv6_entries) {
		dropped_++;
		return false;
	}
	entries_.push_back({mac, addr});
	return true;
}

namespace {

// This is fe80::/10: the mask keeps the top two bits of the second byte, which may therefore run
// from 0x80 to 0xbf.
bool link_local(const Ipv6Bytes &a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

} // namespace

void Ipv6Table::finish()
{
	// Per MAC, the addresses a host is reached by from elsewhere (global,
	// ULA) before its link-local ones, each group in byte order.
	std::sort(entries_.begin(), entries_.end(), [](const Entry &x, const Entry &y) {
		if (x.mac != y.mac)
			return x.mac < y.mac;
		bool lx = link_local(x.addr), ly = link_local(y.addr);
		// Exactly one of the two is link-local here, and x goes first when that one is y.
		if (lx != ly)
			return ly;
		return x.addr < y.addr;
	});
	by_mac_.clear();
	std::vector<std::string> *list = nullptr;
	const Entry *last = nullptr;
	for (const Entry &e : entries_) {
		// Sorting has put equal entries side by side, so comparing with the previous one finds
		// every repeat.
		if (last && last->mac == e.mac && last->addr == e.addr)
			continue;
		// The optional needs no check: format_mac writes six two-digit fields, which canonical_mac
		// accepts. The sort keeps a MAC's entries together, so list serves the whole run.
		if (!last || last->mac != e.mac)
			list = &by_mac_[*canonical_mac(format_mac(e.mac.data()))]; // the listing's form
		last = &e;
		if (list->size() == max_ipv6_per_host)
			continue;
		char text[INET6_ADDRSTRLEN];
		if (inet_ntop(AF_INET6, e.addr.data(), text, sizeof text))
			list->push_back(sanitise(text, INET6_ADDRSTRLEN));
	}
}

const std::vector<std::string> *Ipv6Table::find_listed(std::string_view mac) const
{
	if (by_mac_.empty())
		return nullptr;
	auto it = by_mac_.find(mac);
	return it == by_mac_.end() ? nullptr : &it->second;
}

namespace {

struct StateName {
	std::string_view name;
	uint16_t bit;
};
const StateName state_names[] = {
	{"INCOMPLETE", NUD_INCOMPLETE}, {"REACHABLE", NUD_REACHABLE}, {"STALE", NUD_STALE},
	{"DELAY", NUD_DELAY},		{"PROBE", NUD_PROBE},	      {"FAILED", NUD_FAILED},
	{"NOARP", NUD_NOARP},		{"PERMANENT", NUD_PERMANENT},
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next blank-separated word of line, from at.
std::string_view next_word(std::string_view line, size_t &at)
{
	while (at < line.size() && blank(line[at]))
		at++;
	size_t start = at;
	while (at < line.size() && !blank(line[at]))
		at++;
	return line.substr(start, at - start);
}

void parse_line(std::string_view line, std::string_view bridge, Ipv6Table &table)
{
	size_t at = 0;
	std::string_view first = next_word(line, at);
	// inet_pton needs a terminated string; an address has at most 45 characters.
	char text[INET6_ADDRSTRLEN];
	// (a NUL inside would end it early: "2001:db8::1\0junk" is no address)
	if (first.empty() || first.size() >= sizeof text || first.find('\0') != first.npos)
		return;
	first.copy(text, first.size());
	text[first.size()] = '\0';
	Ipv6Bytes addr;
	if (inet_pton(AF_INET6, text, addr.data()) != 1)
		return;
	MacBytes mac;
	bool have_mac = false;
	uint16_t state = 0;
	for (;;) {
		std::string_view w = next_word(line, at);
		if (w.empty())
			break;
		if (w == "dev") {
			// A line without "dev" never reaches this test and is taken as belonging to bridge.
			if (next_word(line, at) != bridge)
				return;
		} else if (w == "lladdr") {
			have_mac = parse_mac(next_word(line, at), mac.data());
			if (!have_mac)
				return;
		} else if (w == "used" || w == "probes" || w == "nomaster" || w == "vrf" ||
			   w == "protocol") {
			// -s and -d details: a value follows (none for nomaster)
			if (w != "nomaster")
				next_word(line, at);
		} else {
			// Words not in state_names, such as "router", add nothing. With no state word at all,
			// state stays 0 and the line is left out below.
			for (const StateName &s : state_names)
				if (w == s.name)
					state |= s.bit;
		}
	}
	if (have_mac && usable_nud_state(state))
		table.add(mac, addr);
}

} // namespace

void parse_ip_neigh(std::string_view text, std::string_view bridge, Ipv6Table &table)
{
	while (!text.empty()) {
		size_t eol = text.find('\n');
		parse_line(text.substr(0, eol), bridge, table);
		if (eol == std::string_view::npos)
			break;
		text.remove_prefix(eol + 1);
	}
}

} // namespace qv
