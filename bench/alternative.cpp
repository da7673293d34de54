/*
 * Keeps per-host byte counts in a hash map keyed by MAC address, fed by two packet hooks that let
 * every packet through. Packets entering by the bridge create records and add to the sender's tx
 * figures; packets leaving by it add to the receiver's rx figures, and only where a record exists.
 * A periodic sample turns the byte totals into rates, and the listing prints the result. alt_build
 * must run first, since it fills the map and initialises the lock the others take.
 */
#include "alternative.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "proc/listing_format.h"

namespace bench {

namespace {

using Map = std::unordered_map<u64, quorvane_entry>;

Map alt_map;
// Guards alt_map and the records in it; alt_build and alt_records go without it, so neither may
// overlap a change to the map.
spinlock_t alt_lock;

inline u64 alt_key(const u8 *mac)
{
	u64 k = 0;
	// Fills six of the eight bytes; the other two stay zero from the initialiser, so equal
	// addresses give equal keys. The number depends on byte order, which is harmless as it is only
	// matched.
	std::memcpy(&k, mac, ETH_ALEN);
	return k;
}

bool alt_is_bridge(const net_device *dev)
{
	static const char bridge[] = "br-lan";
	// Compares only the prefix and ignores case, so "br-lan1" passes too.
	return kernel::strnicmp(kernel::netdev_name(dev), bridge, kernel::strlen(bridge)) == 0;
}

bool alt_refused(const u8 *mac)
{
	// Besides all-zero and broadcast, this refuses mixtures such as 00:ff:00:ff:00:ff.
	for (int i = 0; i < ETH_ALEN; i++)
		if (mac[i] != 0x00 && mac[i] != 0xff)
			return false;
	return true;
}

// What quorvane_add_entry does for an address it did not find.
quorvane_entry *alt_add(const u8 *mac, const char *name)
{
	if (alt_refused(mac) || (name[0] == 'l' && name[1] == 'o' && name[2] == '\0'))
		return nullptr;
	kernel::printk("quorvane_add_entry: adding %02x:%02x:%02x:%02x:%02x:%02x.\n", mac[0],
		       mac[1], mac[2], mac[3], mac[4], mac[5]);
	quorvane_entry &e = alt_map[alt_key(mac)];
	std::memset(&e, 0, sizeof(e));
	std::memcpy(e.mac, mac, ETH_ALEN);
	u32 now = static_cast<u32>(jiffies);
	// Equal stamps make the next sample report rate 0 unless a later packet moves one.
	e.prev_rx_jiffies = e.prev_tx_jiffies = e.last_rx_jiffies = e.last_tx_jiffies = now;
	// The memset above left the last byte zero, so a cut name still ends properly.
	std::strncpy(e.ifname, name, sizeof(e.ifname) - 1);
	e.is_ap = name[0] == 'r' && name[1] == 'a';
	e.assoc = 1;
	return &e;
}

void alt_count_tx(const sk_buff *skb, const u8 *source)
{
	kernel::spin_lock_bh(&alt_lock);
	auto it = alt_map.find(alt_key(source));
	quorvane_entry *e;
	if (it != alt_map.end()) {
		e = &it->second;
		e->tx_bytes += kernel::skb_len(skb);
	} else {
		e = alt_add(source, kernel::netdev_name(kernel::skb_dev(skb)));
		if (!e) {
			kernel::spin_unlock_bh(&alt_lock);
			return;
		}
		// The packet that creates a record is not counted: lengths 100 then 200 leave 200.
		e->tx_bytes = 0;
	}
	e->last_tx_jiffies = static_cast<u32>(jiffies);
	kernel::spin_unlock_bh(&alt_lock);
}

void alt_count_rx(const sk_buff *skb, const u8 *mac)
{
	kernel::spin_lock_bh(&alt_lock);
	auto it = alt_map.find(alt_key(mac));
	if (it != alt_map.end()) {
		it->second.rx_bytes += kernel::skb_len(skb);
		it->second.last_rx_jiffies = static_cast<u32>(jiffies);
	}
	kernel::spin_unlock_bh(&alt_lock);
}

inline u32 be_ip(const u8 *p)
{
	return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
	       static_cast<u32>(p[2]) << 8 | p[3];
}

void alt_sample_entry(quorvane_entry &e)
{
	u32 last_rx = e.last_rx_jiffies;
	u64 rx = e.rx_bytes;
	u32 last_tx = e.last_tx_jiffies;
	u64 tx = e.tx_bytes;

	// The signed difference survives counter wrap: prev 0xfffffffe and last 2 give -4, so there
	// was traffic. Halving spreads the bytes over the two seconds between samples: 2000 to 5000
	// gives 1500.
	e.rx_rate = static_cast<s32>(e.prev_rx_jiffies - last_rx) < 0
			    ? (static_cast<u32>(rx) - static_cast<u32>(e.prev_rx_bytes)) >> 1
			    : 0;
	e.tx_rate = static_cast<s32>(e.prev_tx_jiffies - last_tx) < 0
			    ? (static_cast<u32>(tx) - static_cast<u32>(e.prev_tx_bytes)) >> 1
			    : 0;
	e.prev_rx_jiffies = last_rx;
	e.prev_rx_bytes = rx;
	e.prev_tx_jiffies = last_tx;
	e.prev_tx_bytes = tx;
	if (e.rx_rate > e.max_rx_rate)
		e.max_rx_rate = e.rx_rate;
	if (e.tx_rate > e.max_tx_rate)
		e.max_tx_rate = e.tx_rate;
	e.online_timer += 2;
	// Counts samples, not seconds, since the host last had a nonzero tx rate.
	e.ageing_timer = e.tx_rate ? 0 : e.ageing_timer + 1;
}

} // namespace

void alt_build(const Gateway &g)
{
	alt_map.clear();
	kernel::spin_lock_init(&alt_lock);
	for (u32 b = 0; b < QUORVANE_HASH_SIZE; b++)
		for (quorvane_entry *e = quorvane_table[b]; e; e = e->node.next)
			alt_map[alt_key(e->mac)] = *e;
	(void)g;
}

unsigned alt_pre_routing(unsigned, sk_buff *skb, const net_device *in, const net_device *,
			 int (*)(sk_buff *))
{
	if (!skb)
		return NF_ACCEPT;
	if (kernel::skb_protocol(skb) != cpu_to_be16(ETH_P_IP))
		return NF_ACCEPT;
	if (!in || !alt_is_bridge(in))
		return NF_ACCEPT;
	if (kernel::skb_link_header_len(skb) < ETH_HLEN)
		return NF_ACCEPT;
	const u8 *eth = kernel::skb_mac_header(skb);
	// The low bit of a first octet marks a group address; destination and source are both tested.
	if ((eth[0] & 1) || (eth[ETH_ALEN] & 1))
		return NF_ACCEPT;
	alt_count_tx(skb, eth + ETH_ALEN);
	return NF_ACCEPT;
}

unsigned alt_post_routing(unsigned, sk_buff *skb, const net_device *, const net_device *out,
			  int (*)(sk_buff *))
{
	u8 ha[ETH_ALEN] = {0, 0, 0, 0, 0, 0};

	if (!skb)
		return NF_ACCEPT;
	if (kernel::skb_protocol(skb) != cpu_to_be16(ETH_P_IP))
		return NF_ACCEPT;
	if (!out || !alt_is_bridge(out))
		return NF_ACCEPT;
	const u8 *iph = kernel::skb_network_header(skb);
	// Offset 16 of the IPv4 header is the destination address, 12 the source. The lookup takes a
	// reference, so the address is copied out before neigh_release.
	neighbour *n = kernel::neigh_lookup(&arp_tbl, iph + 16, const_cast<net_device *>(out));
	if (!n) {
		kernel::printk("arp not find ...\nip.dest:%lu, ip.src:%lu\n",
			       static_cast<unsigned long>(be_ip(iph + 16)),
			       static_cast<unsigned long>(be_ip(iph + 12)));
		return NF_ACCEPT;
	}
	size_t len = kernel::netdev_addr_len(out);
	if (len > ETH_ALEN)
		len = ETH_ALEN;
	kernel::local_bh_disable();
	kernel::memcpy(ha, kernel::neigh_ha(n), len);
	kernel::local_bh_enable();
	kernel::neigh_release(n);
	// A neighbour entry with no address filled in names no host to count for.
	if ((ha[0] | ha[1] | ha[2] | ha[3] | ha[4] | ha[5]) == 0)
		return NF_ACCEPT;
	alt_count_rx(skb, ha);
	return NF_ACCEPT;
}

void alt_rate_sample()
{
	kernel::spin_lock_bh(&alt_lock);
	for (auto &kv : alt_map)
		alt_sample_entry(kv.second);
	kernel::spin_unlock_bh(&alt_lock);
}

// The same text, built the way a user-space program would: appended to one
// growing string.
size_t alt_listing()
{
	std::string out = QUORVANE_LISTING_HEADER;
	char line[256];
	kernel::spin_lock_bh(&alt_lock);
	for (const auto &kv : alt_map) {
		const quorvane_entry &e = kv.second;
		int n = std::snprintf(line, sizeof(line),
				      "%02X:%02X:%02X:%02X:%02X:%02X  %s  %d  %d  %llu  %u  %llu  "
				      "%llu  %u  %u  %u  %u  \n",
				      e.mac[0], e.mac[1], e.mac[2], e.mac[3], e.mac[4], e.mac[5],
				      e.ifname, e.is_ap, e.assoc, e.online_timer, e.ageing_timer,
				      e.rx_bytes, e.tx_bytes, e.rx_rate, e.tx_rate, e.max_rx_rate,
				      e.max_tx_rate);
		out.append(line, static_cast<size_t>(n));
	}
	kernel::spin_unlock_bh(&alt_lock);
	return out.size();
}

void alt_delete(const char *text, size_t count)
{
	char buf[20] = {};
	unsigned f[ETH_ALEN];
	u8 mac[ETH_ALEN];

	// At most 19 bytes are copied, leaving a terminator for sscanf; a full address with newline
	// takes 18.
	if (count >= sizeof(buf))
		return;
	std::memcpy(buf, text, count);
	if (std::sscanf(buf, "%2x:%2x:%2x:%2x:%2x:%2x", &f[0], &f[1], &f[2], &f[3], &f[4],
			&f[5]) != ETH_ALEN)
		return;
	for (int i = 0; i < ETH_ALEN; i++)
		mac[i] = static_cast<u8>(f[i]);
	kernel::spin_lock_bh(&alt_lock);
	auto it = alt_map.find(alt_key(mac));
	if (it != alt_map.end()) {
		kernel::printk("quorvane_del_entry: deleting %02x:%02x:%02x:%02x:%02x:%02x.\n",
			       mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
		alt_map.erase(it);
	}
	kernel::spin_unlock_bh(&alt_lock);
}

void alt_forget(const Mac &mac)
{
	kernel::spin_lock_bh(&alt_lock);
	alt_map.erase(alt_key(mac.data()));
	kernel::spin_unlock_bh(&alt_lock);
}

size_t alt_records() { return alt_map.size(); }

} // namespace bench
