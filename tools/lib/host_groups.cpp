/*
 * Gathers hosts into their groups with combined figures, sorts the result and flattens it into
 * table rows. A host in no group travels as a HostGroup without a name, with itself as total and
 * only member, so that groups and lone hosts can be sorted in one list.
 */
#include "host_groups.h"

#include <algorithm>

namespace qv {
namespace {

// Fields not named here, such as is_ap and assoc, keep the first member's values. With ageing
// timers of 5 and 40 the group keeps 5, an idle time of 10 seconds.
void add(ListingRow &to, const ListingRow &r)
{
	to.rx_bytes += r.rx_bytes;
	to.tx_bytes += r.tx_bytes;
	to.rx_rate += r.rx_rate;
	to.tx_rate += r.tx_rate;
	to.max_rx_rate = std::max(to.max_rx_rate, r.max_rx_rate);
	to.max_tx_rate = std::max(to.max_tx_rate, r.max_tx_rate);
	to.online_timer = std::max(to.online_timer, r.online_timer);
	to.ageing_timer = std::min(to.ageing_timer, r.ageing_timer);
}

} // namespace

std::vector<HostGroup> group_hosts(std::vector<Host> hosts, const Groups &groups)
{
	// One slot for each group of the file, so the index from group_of can be used directly; slots
	// left without members are dropped at the end.
	std::vector<HostGroup> by_group(groups.groups().size()), alone;
	for (Host &h : hosts) {
		auto g = groups.group_of(h.row.mac, h.name);
		if (!g) {
			HostGroup one;
			// The copy has to come before the move, which empties h.
			one.total = h;
			one.members.push_back(std::move(h));
			alone.push_back(std::move(one));
			continue;
		}
		HostGroup &to = by_group[*g];
		// The first member's row is the starting value. Adding to a zeroed row instead would hold
		// the minimum of ageing_timer at 0.
		if (to.members.empty()) {
			to.group = groups.groups()[*g].name;
			to.total.row = h.row;
			to.total.row.mac.clear();
			to.total.row.ifname.clear();
			to.total.name = to.group;
		} else {
			add(to.total.row, h.row);
		}
		to.members.push_back(std::move(h));
	}
	std::vector<HostGroup> out;
	out.reserve(by_group.size() + alone.size());
	for (HostGroup &g : by_group)
		if (!g.members.empty())
			out.push_back(std::move(g));
	for (HostGroup &g : alone)
		out.push_back(std::move(g));
	return out;
}

void sort_groups(std::vector<HostGroup> &groups, SortField field, bool reverse)
{
	for (HostGroup &g : groups)
		sort_hosts(g.members, field, reverse);
	// A group sorts by its totals; two equal ones by name, a group's or a
	// lone host's MAC.
	auto key = [](const HostGroup &g) -> const std::string & {
		return g.group ? *g.group : g.total.row.mac;
	};
	std::stable_sort(groups.begin(), groups.end(), [&](const HostGroup &a, const HostGroup &b) {
		// compare_hosts already ends in the MAC, which is empty in a group's total, so two groups
		// with equal figures come out as 0 and need the name. reverse turns the tie-break round as
		// well.
		int c = compare_hosts(a.total, b.total, field);
		if (c == 0)
			c = key(a).compare(key(b));
		return reverse ? c > 0 : c < 0;
	});
}

std::vector<Host> group_table_rows(const std::vector<HostGroup> &groups)
{
	std::vector<Host> rows;
	for (const HostGroup &g : groups) {
		if (!g.group) {
			rows.insert(rows.end(), g.members.begin(), g.members.end());
			continue;
		}
		// A copy, since the host count put in the MAC's place is for display only: sort_groups
		// relies on the total's own MAC being empty.
		Host total = g.total;
		size_t n = g.members.size();
		total.row.mac = std::to_string(n) + (n == 1 ? " host" : " hosts");
		rows.push_back(std::move(total));
		for (const Host &m : g.members) {
			rows.push_back(m);
			rows.back().name = "  " + m.name.value_or("-");
		}
	}
	return rows;
}

} // namespace qv
