// The Prometheus text exposition (format 0.0.4) of the host table.
//
// Byte counters and rates carry the MAC as their only label, so a renamed
// host keeps its series; its address, name, interface and wireless flag are
// the labels of one quorvane_host_info series per host, its IPv6 addresses
// those of quorvane_host_ipv6_info series, one per address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hosts.h"
#include "stats.h"

namespace serve {

// The Content-Type of the exposition.
extern const char *const metrics_content_type;

// The exposition of hosts, and of the table's figures when stats is given.
// up is false when the listing could not be read; then only quorvane_up is
// given a value.
std::string metrics_text(const std::vector<qv::Host> &hosts, bool up,
			 const qv::TableStats *stats = nullptr);
// The same into text, replacing what it held but keeping its capacity.
void metrics_text(std::string &text, const std::vector<qv::Host> &hosts, bool up,
		  const qv::TableStats *stats = nullptr);

// A label value with backslash, double quote and line feed escaped.
std::string label_escape(std::string_view value);

// Writes text to DIR/quorvane.prom through a temporary file in DIR and a
// rename, so a reader sees the old file or the new one, never a part.
// Throws std::runtime_error naming the file on failure.
void write_textfile(const std::string &dir, const std::string &text);

} // namespace serve
