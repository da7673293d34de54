// The host table's figures, /proc/quorvane_stats: one "name value" line each,
// an unsigned decimal value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct TableStats {
	uint64_t hosts = 0;
	uint64_t max_hosts = 0;      // 0: no cap
	uint64_t refused = 0;        // frames from a new MAC not learned: the table was full
	uint64_t no_memory = 0;      // records that could not be allocated
	uint64_t arp_miss = 0;       // egress packets whose destination had no ARP entry
	uint64_t log_suppressed = 0; // packet-path log lines the limiter dropped

	// The cap is set and reached: new hosts are not learned.
	bool full() const { return max_hosts > 0 && hosts >= max_hosts; }
};

// Parses the whole file. The six names above must each be there once, in
// that order; a name this program does not know (a newer module's) is
// skipped wherever it is. Every line, known or not, is a lowercase name, one
// blank and a decimal without sign or leading zero that fits 64 bits, ended
// by a line feed. Anything else gives nothing and why, naming the line.
std::optional<TableStats> parse_stats(std::string_view text, std::string &why);

// The most of a stats file that is read: six short lines.
constexpr size_t stats_max_bytes = 64 * 1024;

// One line for a person, line feed included, when the table lost anything:
// frames from new hosts refused or records not allocated, log lines
// suppressed; empty when it lost nothing.
// "table full (1000 of 1000 hosts): 1234 new-host frames refused, 56 log
// lines suppressed".
std::string stats_note(const TableStats &stats);

// The stats file beside a listing: its path with "_stats" appended
// (/proc/quorvane -> /proc/quorvane_stats), so a saved copy and its figures
// travel together.
std::string stats_path_for(const std::string &listing_path);

} // namespace qv
