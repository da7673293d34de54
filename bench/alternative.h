// The alternative a developer would reach for first: the same hooks and the
// same record, but the records in a std::unordered_map keyed by the MAC
// address. It uses the same kernel services (packet fields, the bridge test,
// the lock, the log) as the module, so the difference is the table alone.
#pragma once

#include <cstddef>

#include "gateway.h"

namespace bench {

// Empties the map and fills it with the gateway's hosts, as the module's
// table holds them.
void alt_build(const Gateway &g);

unsigned alt_pre_routing(unsigned hooknum, sk_buff *skb, const net_device *in,
			 const net_device *out, int (*okfn)(sk_buff *));
unsigned alt_post_routing(unsigned hooknum, sk_buff *skb, const net_device *in,
			  const net_device *out, int (*okfn)(sk_buff *));
void alt_rate_sample();
size_t alt_listing(); // bytes of text
void alt_delete(const char *text, size_t count);
void alt_forget(const Mac &mac); // untimed: removes a record
size_t alt_records();

} // namespace bench
