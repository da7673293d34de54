/*
 * Joins listing rows with names and addresses, and orders and adds up the resulting hosts. Sorting
 * has two paths: fields that are numbers are packed into small keys by numeric_key, the others are
 * compared through compare. compare_hosts uses compare for every field, so the two have to agree
 * on the order of each.
 */
#include "hosts.h"

#include <algorithm>
#include <tuple>

namespace qv {

std::vector<Host> join_names(std::vector<ListingRow> rows, const HostNames &names,
			     const Ipv6Table *ipv6)
{
	std::vector<Host> hosts;
	hosts.reserve(rows.size());
	for (auto &r : rows) {
		// made in its place: a host moved in would be one more move and
		// destruction of its strings per host
		Host &h = hosts.emplace_back();
		// The lookups read r.mac and so have to be done before the row is moved into the host at
		// the end of the loop. A MAC without an entry leaves name and ipv4 unset.
		if (const HostNaming *n = names.find_listed(r.mac)) {
			h.name = n->name;
			h.ipv4 = n->ipv4;
		}
		if (ipv6) {
			const std::vector<std::string> *a = ipv6->find_listed(r.mac);
			h.ipv6 = a ? *a : std::vector<std::string>();
		}
		h.row = std::move(r);
	}
	return hosts;
}

// Both lookups below search this list, so a new SortField needs an entry here: without one it
// cannot be chosen by name, and sort_field_name returns "?".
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

// Returns 0 for hosts equal in the field and leaves the tie to the caller, which then compares
// MACs. That is why the case for mac has nothing to compare.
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

namespace {

// Ordered by k1, then k2, then the MAC of the host that index points to. index is the host's
// position before sorting, so the hosts must not move until the keys are sorted.
struct Key {
	uint64_t k1, k2;
	uint32_t index;
};

// Numeric orders as keys, larger first (so stored inverted).
bool numeric_key(const Host &h, SortField f, Key &k)
{
	const ListingRow &r = h.row;
	// b stays 0 for fields with a single number; k2 is then the same for every host and decides
	// nothing.
	uint64_t a, b = 0;
	switch (f) {
	case SortField::rate:
		a = h.rate();
		b = h.bytes();
		break;
	case SortField::down:
		a = r.rx_rate;
		break;
	case SortField::up:
		a = r.tx_rate;
		break;
	case SortField::peak_down:
		a = r.max_rx_rate;
		break;
	case SortField::peak_up:
		a = r.max_tx_rate;
		break;
	case SortField::downloaded:
		a = r.rx_bytes;
		break;
	case SortField::uploaded:
		a = r.tx_bytes;
		break;
	case SortField::total:
		a = h.bytes();
		break;
	case SortField::online:
		a = r.online_timer;
		break;
	case SortField::idle:
		a = r.ageing_timer;
		break;
	case SortField::mac:
		// Any constant would do: with equal keys for all hosts, the MAC comparison in sort_hosts
		// makes the order.
		a = UINT64_MAX;
		break;
	default:
		return false;
	}
	// Subtracting turns largest first into ascending order: a rate of 500 gives a smaller key than
	// one of 20 and comes first.
	k.k1 = UINT64_MAX - a;
	k.k2 = UINT64_MAX - b;
	return true;
}

} // namespace

void sort_hosts(std::vector<Host> &hosts, SortField field, bool reverse)
{
	// Keys or indices are sorted, then the hosts moved once each: a listing
	// of thousands of hosts is sorted on a slow CPU.
	std::vector<Key> keys(hosts.size());
	bool numeric = true;
	// The index is set for every host, even after numeric has become false and numeric_key is no
	// longer called. Its answer depends on the field alone, so either all keys are filled or none
	// is used.
	for (uint32_t i = 0; i < keys.size(); i++) {
		keys[i].index = i;
		numeric = numeric && numeric_key(hosts[i], field, keys[i]);
	}
	if (numeric) {
		std::sort(keys.begin(), keys.end(), [&](const Key &a, const Key &b) {
			int c = a.k1 != b.k1   ? (a.k1 < b.k1 ? -1 : 1)
				: a.k2 != b.k2 ? (a.k2 < b.k2 ? -1 : 1)
					       : hosts[a.index].row.mac.compare(hosts[b.index].row.mac);
			// Reversing swaps the test and does not negate it: std::sort needs false for equal
			// elements, and !(c < 0) would give true for them.
			return reverse ? c > 0 : c < 0;
		});
	} else {
		std::sort(keys.begin(), keys.end(), [&](const Key &x, const Key &y) {
			const Host &a = hosts[x.index], &b = hosts[y.index];
			int c = compare(a, b, field);
			if (c == 0)
				c = a.row.mac.compare(b.row.mac);
			return reverse ? c > 0 : c < 0;
		});
	}
	// The permutation applied in place, cycle by cycle: no second array of
	// hosts.
	std::vector<uint32_t> from(keys.size());
	// from[i] is the old position of the host that belongs at i.
	for (uint32_t i = 0; i < keys.size(); i++)
		from[i] = keys[i].index;
	// Each cycle lifts out one host, fills the gap from the place its new occupant comes from, and
	// ends by putting the held host into the last gap. With from = {2, 0, 1}, host 0 is held, 2
	// moves to 0, 1 moves to 2, and the held host goes to 1.
	for (uint32_t i = 0; i < from.size(); i++) {
		if (from[i] == i)
			continue;
		Host held = std::move(hosts[i]);
		uint32_t j = i;
		while (from[j] != i) {
			hosts[j] = std::move(hosts[from[j]]);
			// Read before from[j] is overwritten. Setting from[j] to j marks the place as done, so
			// the outer loop does not move it a second time.
			uint32_t next = from[j];
			from[j] = j;
			j = next;
		}
		hosts[j] = std::move(held);
		from[j] = j;
	}
}

// The MAC is the last resort here as in sort_hosts, so the result is 0 only for hosts equal in
// both the field and the MAC.
int compare_hosts(const Host &a, const Host &b, SortField field)
{
	int c = compare(a, b, field);
	return c ? c : a.row.mac.compare(b.row.mac);
}

// The peaks are not added up: hosts may reach theirs at different times, so a sum would not be a
// peak of the LAN. No hosts give all zeros.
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
