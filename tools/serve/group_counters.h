// Each group's bytes down and up, from its members' counters. A host that
// joins a group (its first reading, its name now known, a groups file read
// again) adds all its counters hold; after that, what they grew by since the
// reading before. A member that leaves the table or the group takes nothing
// back, so a group's counter never goes back; a member's counter that went
// down (its record was made anew) adds all it holds again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "groups.h"
#include "hosts.h"

namespace serve {

class GroupCounters {
public:
	struct Totals {
		uint64_t down = 0, up = 0;
		size_t hosts = 0; // members in the last reading
	};

	// One reading of the listing.
	void update(const std::vector<qv::Host> &hosts, const qv::Groups &groups);

	// The groups of the file now, by name; a group of the file without a
	// member seen yet is there with zeros.
	const std::map<std::string, Totals> &totals() const { return totals_; }

	// quorvane_group_download_bytes_total, quorvane_group_upload_bytes_total
	// and quorvane_group_hosts, one series per group, appended to out.
	void metrics(std::string &out) const;

private:
	struct Last {
		uint64_t rx = 0, tx = 0;
		std::string group; // the one it counted towards; empty: none
	};
	std::map<std::string, Last> last_; // by MAC
	std::map<std::string, Totals> totals_;
};

} // namespace serve
