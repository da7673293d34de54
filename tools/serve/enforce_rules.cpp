#include "enforce_rules.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace serve {

const char *const enforce_table = "bridge quorvane";

LocalAddresses local_addresses()
{
	LocalAddresses out;
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return out;
	for (ifaddrs *a = list; a; a = a->ifa_next) {
		if (!a->ifa_addr)
			continue;
		char text[INET6_ADDRSTRLEN];
		if (a->ifa_addr->sa_family == AF_INET) {
			auto *in = reinterpret_cast<sockaddr_in *>(a->ifa_addr);
			if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
				out.v4.push_back(text);
		} else if (a->ifa_addr->sa_family == AF_INET6) {
			auto *in = reinterpret_cast<sockaddr_in6 *>(a->ifa_addr);
			if (inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text))
				out.v6.push_back(text);
		}
	}
	freeifaddrs(list);
	for (auto *v : {&out.v4, &out.v6}) {
		std::sort(v->begin(), v->end());
		v->erase(std::unique(v->begin(), v->end()), v->end());
	}
	return out;
}

namespace {

std::string lower(std::string s)
{
	for (char &c : s)
		if (c >= 'A' && c <= 'F')
			c = char(c - 'A' + 'a');
	return s;
}

void set(std::string &out, const char *name, const char *type, const std::vector<std::string> &v)
{
	out += "\tset ";
	out += name;
	out += " {\n\t\ttype ";
	out += type;
	out += "\n";
	if (!v.empty()) {
		out += "\t\telements = { ";
		for (size_t i = 0; i < v.size(); ++i)
			out += (i ? ", " : "") + v[i];
		out += " }\n";
	}
	out += "\t}\n";
}

} // namespace

std::string nft_ruleset(const std::vector<Enforcement> &held, const LocalAddresses &local)
{
	std::vector<Enforcement> hosts = held;
	std::sort(hosts.begin(), hosts.end(),
		  [](const Enforcement &a, const Enforcement &b) { return a.mac < b.mac; });
	std::string t = nft_clear();
	t += "table bridge quorvane {\n";
	// The gateway's own addresses, which a held host still reaches.
	set(t, "local4", "ipv4_addr", local.v4);
	set(t, "local6", "ipv6_addr", local.v6);
	// Each held host's chain per direction, by its MAC: one lookup a frame,
	// whether or not the host is held.
	std::string up, down, chains;
	int n = 0;
	for (const Enforcement &e : hosts) {
		std::string mac = lower(e.mac);
		std::string u, d;
		if (e.action.kind == Action::Kind::block) {
			u = "block_up";
			d = "block_down";
		} else {
			++n;
			u = "throttle_up_" + std::to_string(n);
			d = "throttle_down_" + std::to_string(n);
			std::string rate = std::to_string(std::max<uint64_t>(1, e.action.rate / 8));
			chains += "\tchain " + u + " {\n\t\tjump gateway_up\n\t\tlimit rate over " + rate +
				  " bytes/second drop\n\t}\n";
			chains += "\tchain " + d + " {\n\t\tjump gateway_down\n\t\tlimit rate over " + rate +
				  " bytes/second drop\n\t}\n";
		}
		up += (up.empty() ? "" : ", ") + mac + " : jump " + u;
		down += (down.empty() ? "" : ", ") + mac + " : jump " + d;
	}
	// What a held host may still send to the gateway and receive from it:
	// anything but IP (ARP), broadcasts and multicasts (DHCP discovery,
	// neighbour discovery), and IP to or from the gateway's own addresses.
	t += "\tchain gateway_up {\n"
	     "\t\tmeta pkttype != host accept\n"
	     "\t\tether type != { ip, ip6 } accept\n"
	     "\t\tip daddr @local4 accept\n"
	     "\t\tip6 daddr @local6 accept\n"
	     "\t}\n"
	     "\tchain gateway_down {\n"
	     "\t\tether type != { ip, ip6 } accept\n"
	     "\t\tip saddr @local4 accept\n"
	     "\t\tip6 saddr @local6 accept\n"
	     "\t}\n"
	     "\tchain block_up {\n"
	     "\t\tjump gateway_up\n"
	     "\t\tdrop\n"
	     "\t}\n"
	     "\tchain block_down {\n"
	     "\t\tjump gateway_down\n"
	     "\t\tdrop\n"
	     "\t}\n";
	t += chains;
	for (const auto &[name, elements] : {std::pair{"up", &up}, std::pair{"down", &down}}) {
		t += std::string("\tmap ") + name + " {\n\t\ttype ether_addr : verdict\n";
		if (!elements->empty())
			t += "\t\telements = { " + *elements + " }\n";
		t += "\t}\n";
	}
	t += "\tchain input {\n"
	     "\t\ttype filter hook input priority 0; policy accept;\n"
	     "\t\tether saddr vmap @up\n"
	     "\t}\n"
	     "\tchain output {\n"
	     "\t\ttype filter hook output priority 0; policy accept;\n"
	     "\t\tether daddr vmap @down\n"
	     "\t}\n";
	t += "}\n";
	return t;
}

std::string nft_clear()
{
	// Adding a table that exists is no error: the delete then always has
	// one to remove.
	return "add table bridge quorvane\ndelete table bridge quorvane\n";
}

} // namespace serve
