// The neighbour tables: ARP, entries keyed by IPv4 address and device, and
// IPv6 neighbour discovery, keyed by IPv6 address and device. Each
// table holds one reference to each entry it lists; neigh_lookup hands the
// caller another, which neigh_release gives back. An entry removed from the
// table lives on while a caller still holds it and is destroyed with the last
// reference. Destroyed entries are kept (marked) until reset, so that a use
// after destruction is detected rather than undefined.
#include <cstring>
#include <deque>
#include <map>
#include <tuple>
#include <utility>

#include "net.h"

neigh_table arp_tbl = {2}; // C linkage from core/kernel.h

namespace hosted {

neigh_table nd_tbl = {10};

static std::deque<neighbour> entries; // every entry since reset; addresses stay put
// The listed entries by table, address and device, so that a lookup stays
// cheap with thousands of hosts.
using Key = std::array<u8, 16>;
using Index = std::tuple<const neigh_table *, Key, const net_device *>;
static std::map<Index, neighbour *> listed;
// Every entry by the address of its hardware address, for the check of reads.
static std::map<const u8 *, neighbour *> by_ha;
static unsigned held;                 // lookup references not released
static unsigned lookups;
static unsigned destroyed_count;

static size_t key_len(const neigh_table *tbl) { return tbl == &nd_tbl ? 16 : 4; }

static Key key_of(u32 ip)
{
	return {static_cast<u8>(ip >> 24), static_cast<u8>(ip >> 16), static_cast<u8>(ip >> 8),
		static_cast<u8>(ip)};
}

static Index index_of(const neigh_table *tbl, const u8 *key, const net_device *dev)
{
	Key k{};
	std::memcpy(k.data(), key, key_len(tbl));
	return {tbl, k, dev};
}

static neighbour *listed_entry(const neigh_table *tbl, const u8 *key, const net_device *dev)
{
	auto it = listed.find(index_of(tbl, key, dev));
	return it == listed.end() ? nullptr : it->second;
}

static void destroy_if_unused(neighbour &n)
{
	if (n.listed || n.refs || n.destroyed)
		return;
	n.destroyed = true;
	destroyed_count++;
}

static void set_entry(const neigh_table *tbl, const u8 *key, const std::vector<u8> &ha,
		      net_device *dev)
{
	neighbour *n = listed_entry(tbl, key, dev);
	if (!n) {
		n = &entries.emplace_back();
		by_ha[n->ha] = n;
		std::memcpy(n->key, key, key_len(tbl));
		n->dev = dev;
		n->listed = true;
		listed[index_of(tbl, key, dev)] = n;
	}
	std::memset(n->ha, 0, sizeof(n->ha));
	if (!ha.empty()) // an empty address has no data() to copy from
		std::memcpy(n->ha, ha.data(), ha.size() < MAX_ADDR_LEN ? ha.size() : MAX_ADDR_LEN);
}

static bool remove_entry(const neigh_table *tbl, const u8 *key, net_device *dev)
{
	neighbour *n = listed_entry(tbl, key, dev);
	if (!n)
		return false;
	n->listed = false;
	listed.erase(index_of(tbl, key, dev));
	destroy_if_unused(*n);
	return true;
}

void neigh_set(u32 ip, const std::vector<u8> &ha, net_device *dev)
{
	set_entry(&arp_tbl, key_of(ip).data(), ha, dev);
}

bool neigh_remove(u32 ip, net_device *dev) { return remove_entry(&arp_tbl, key_of(ip).data(), dev); }

void neigh_set6(const In6 &ip, const std::vector<u8> &ha, net_device *dev)
{
	set_entry(&nd_tbl, ip.data(), ha, dev);
}

bool neigh_remove6(const In6 &ip, net_device *dev) { return remove_entry(&nd_tbl, ip.data(), dev); }

// ---- the kernel's IPv6 -------------------------------------------------------------
static bool ipv6_on = true;
static unsigned nd_held; // nd_table_get not yet given back

void set_ipv6_available(bool available) { ipv6_on = available; }
unsigned nd_table_holds() { return nd_held; }

size_t neigh_entries() { return listed.size(); }

unsigned neigh_refs() { return held; }
unsigned neigh_lookups() { return lookups; }
unsigned neigh_destroyed() { return destroyed_count; }

static bool usable(const neighbour *n, const char *what)
{
	if (!n) {
		fault("%s of no neighbour entry", what);
		return false;
	}
	if (n->destroyed) {
		fault("%s of a neighbour entry already destroyed", what);
		return false;
	}
	return true;
}

static ResetHook reset_neighbours([] {
	entries.clear();
	listed.clear();
	by_ha.clear();
	held = 0;
	lookups = 0;
	destroyed_count = 0;
	ipv6_on = true;
	nd_held = 0;
});

} // namespace hosted

struct neighbour *kernel::neigh_lookup(struct neigh_table *tbl, const void *key,
				       struct net_device *dev)
{
	using namespace hosted;
	service_call("neigh_lookup");
	if (tbl != &arp_tbl && tbl != &nd_tbl) {
		fault("neigh_lookup in a table that is not arp_tbl or nd_tbl");
		return nullptr;
	}
	if (tbl == &nd_tbl && !nd_held) {
		fault("neigh_lookup in the neighbour discovery table without holding it");
		return nullptr;
	}
	if (!key || !dev) {
		fault("neigh_lookup with no %s", key ? "device" : "key");
		return nullptr;
	}
	lookups++;
	neighbour *n = listed_entry(tbl, static_cast<const u8 *>(key), dev);
	if (!n)
		return nullptr;
	n->refs++;
	held++;
	return n;
}

void kernel::neigh_release(struct neighbour *n)
{
	using namespace hosted;
	service_call("neigh_release");
	if (!usable(n, "neigh_release"))
		return;
	if (!n->refs) {
		fault("neigh_release of an entry the caller holds no reference to");
		return;
	}
	n->refs--;
	held--;
	destroy_if_unused(*n);
}

// The address changes under the table's lock in softirq context, so it is
// read with software interrupts held off and only while holding a reference.
// The module reads it inline (neigh_ha is the layout's offset) and copies it
// with memcpy, which checks every copy whose source lies in an entry's
// address through here.
namespace hosted {

void check_neigh_ha_read(const void *src, size_t n)
{
	auto p = static_cast<const u8 *>(src);
	auto it = by_ha.upper_bound(p);
	if (it == by_ha.begin())
		return;
	--it;
	neighbour *e = it->second;
	if (p >= e->ha + sizeof(e->ha))
		return;
	if (p + n > e->ha + sizeof(e->ha))
		fault("a read of %zu bytes past the end of a neighbour entry's address", n);
	if (e->destroyed) {
		fault("a read of the address of a neighbour entry already destroyed");
		return;
	}
	if (!e->refs)
		fault("a read of the address of a neighbour entry the caller holds no reference to");
	if (!bh_disabled())
		fault("a neighbour entry's address read with software interrupts enabled");
}

} // namespace hosted

struct neigh_table *kernel::nd_table_get(void)
{
	using namespace hosted;
	service_call("nd_table_get");
	if (in_softirq() || bh_disabled())
		fault("nd_table_get outside process context");
	if (!ipv6_on)
		return nullptr;
	nd_held++;
	return &nd_tbl;
}

void kernel::nd_table_put(struct neigh_table *tbl)
{
	using namespace hosted;
	service_call("nd_table_put");
	if (tbl != &nd_tbl || !nd_held) {
		fault("nd_table_put of a table not taken");
		return;
	}
	nd_held--;
}
