#include "hosts.h"

#include <algorithm>
#include <tuple>

namespace qv {

std::vector<Host> join_names(std::vector<ListingRow> rows, const HostNames &names)
{
	std::vector<Host> hosts;
	hosts.reserve(rows.size());
	for (auto &r : rows) {
		Host h;
		if (const HostNaming *n = names.find(r.mac)) {
			h.name = n->name;
			h.ipv4 = n->ipv4;
		}
		h.row = std::move(r);
		hosts.push_back(std::move(h));
	}
	return hosts;
}

const std::vector<SortName> sort_names = {
	{"rate", SortField::rate},
	{"down", SortField::down},
	{"up", SortField::up},
	{"peak-down", SortField::peak_down},
	{"peak-up", SortField::peak_up},
	{"downloaded", SortField::downloaded},
	{"uploaded", SortField::uploaded},
	{"total", SortField::total},
	{"online", SortField::online},
	{"idle", SortField::idle},
	{"name", SortField::name},
	{"ip", SortField::ipv4},
	{"mac", SortField::mac},
};

std::optional<SortField> parse_sort_field(std::string_view name)
{
	for (const auto &s : sort_names)
		if (name == s.name)
			return s.field;
	return std::nullopt;
}

const char *sort_field_name(SortField field)
{
	for (const auto &s : sort_names)
		if (s.field == field)
			return s.name;
	return "?";
}

namespace {

// IPv4 addresses in numeric order; hosts without one after all others.
uint64_t ipv4_key(const std::optional<std::string> &ip)
{
	if (!ip)
		return uint64_t(1) << 32;
	uint64_t v = 0, part = 0;
	for (char c : *ip) {
		if (c == '.') {
			v = v << 8 | part;
			part = 0;
		} else {
			part = part * 10 + (c - '0');
		}
	}
	return v << 8 | part;
}

// Largest first for numbers: compare b to a.
template <typename T> int desc(T a, T b) { return a < b ? 1 : b < a ? -1 : 0; }
template <typename T> int asc(T a, T b) { return a < b ? -1 : b < a ? 1 : 0; }

int compare(const Host &a, const Host &b, SortField f)
{
	const ListingRow &x = a.row, &y = b.row;
	switch (f) {
	case SortField::rate:
		if (int c = desc(a.rate(), b.rate()))
			return c;
		return desc(a.bytes(), b.bytes());
	case SortField::down:
		return desc(x.rx_rate, y.rx_rate);
	case SortField::up:
		return desc(x.tx_rate, y.tx_rate);
	case SortField::peak_down:
		return desc(x.max_rx_rate, y.max_rx_rate);
	case SortField::peak_up:
		return desc(x.max_tx_rate, y.max_tx_rate);
	case SortField::downloaded:
		return desc(x.rx_bytes, y.rx_bytes);
	case SortField::uploaded:
		return desc(x.tx_bytes, y.tx_bytes);
	case SortField::total:
		return desc(a.bytes(), b.bytes());
	case SortField::online:
		return desc(x.online_timer, y.online_timer);
	case SortField::idle:
		return desc(x.ageing_timer, y.ageing_timer);
	case SortField::name:
		// Unnamed hosts after the named ones.
		if (a.name.has_value() != b.name.has_value())
			return a.name ? -1 : 1;
		return a.name ? asc(*a.name, *b.name) : 0;
	case SortField::ipv4:
		return asc(ipv4_key(a.ipv4), ipv4_key(b.ipv4));
	case SortField::mac:
		return 0;
	}
	return 0;
}

} // namespace

void sort_hosts(std::vector<Host> &hosts, SortField field, bool reverse)
{
	std::sort(hosts.begin(), hosts.end(), [&](const Host &a, const Host &b) {
		int c = compare(a, b, field);
		if (c == 0)
			c = asc(a.row.mac, b.row.mac);
		return reverse ? c > 0 : c < 0;
	});
}

Totals totals(const std::vector<Host> &hosts)
{
	Totals t;
	t.hosts = hosts.size();
	for (const auto &h : hosts) {
		t.rx_rate += h.row.rx_rate;
		t.tx_rate += h.row.tx_rate;
		t.rx_bytes += h.row.rx_bytes;
		t.tx_bytes += h.row.tx_bytes;
	}
	return t;
}

} // namespace qv
