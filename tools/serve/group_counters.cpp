#include "group_counters.h"

#include "metrics.h"

namespace serve {

void GroupCounters::update(const std::vector<qv::Host> &hosts, const qv::Groups &groups)
{
	// Groups no longer in the file go; new ones start at zero.
	std::map<std::string, Totals> now;
	for (const qv::Group &g : groups.groups()) {
		auto it = totals_.find(g.name);
		Totals t = it == totals_.end() ? Totals{} : it->second;
		t.hosts = 0;
		now.emplace(g.name, t);
	}
	// Members alone are kept: a host in no group counts towards none, and
	// one that joins one later adds all its counters hold, as a host not
	// seen before does. Without groups a reading costs nothing per host.
	std::map<std::string, Last> seen;
	for (const qv::Host &h : hosts) {
		if (now.empty())
			break;
		const qv::ListingRow &r = h.row;
		auto g = groups.group_of(r.mac, h.name);
		if (!g)
			continue;
		const std::string &group = groups.groups()[*g].name;
		seen.emplace(r.mac, Last{r.rx_bytes, r.tx_bytes, group});
		uint64_t down = r.rx_bytes, up = r.tx_bytes;
		if (auto it = last_.find(r.mac); it != last_.end() && it->second.group == group &&
						 r.rx_bytes >= it->second.rx && r.tx_bytes >= it->second.tx) {
			down -= it->second.rx;
			up -= it->second.tx;
		}
		Totals &t = now[group];
		t.down += down;
		t.up += up;
		t.hosts++;
	}
	last_ = std::move(seen);
	totals_ = std::move(now);
}

void GroupCounters::metrics(std::string &out) const
{
	if (totals_.empty())
		return;
	auto family = [&](const char *name, const char *type, const char *help, auto value) {
		out += "# HELP ";
		out += name;
		out += ' ';
		out += help;
		out += "\n# TYPE ";
		out += name;
		out += ' ';
		out += type;
		out += '\n';
		for (const auto &[group, t] : totals_) {
			out += name;
			out += "{group=\"";
			out += label_escape(group);
			out += "\"} ";
			out += std::to_string(value(t));
			out += '\n';
		}
	};
	family("quorvane_group_download_bytes_total", "counter",
	       "Bytes towards the group's members since this server began counting them.",
	       [](const Totals &t) { return t.down; });
	family("quorvane_group_upload_bytes_total", "counter",
	       "Bytes from the group's members since this server began counting them.",
	       [](const Totals &t) { return t.up; });
	family("quorvane_group_hosts", "gauge", "Members of the group in the host table.",
	       [](const Totals &t) { return (uint64_t)t.hosts; });
}

} // namespace serve
