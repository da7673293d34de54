// The hosts by group: each group with a member listed, its figures its
// members' together, and each host in no group on its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "groups.h"
#include "hosts.h"

namespace qv {

struct HostGroup {
	// The group's name; nothing for a host in no group, the one member.
	std::optional<std::string> group;
	// The members' figures: rates and bytes added; the peaks and the online
	// time the highest member's, the idle time the lowest (the group was
	// last heard from when its last member was). Its name is the group's,
	// its MAC empty.
	Host total;
	std::vector<Host> members;
};

// In the order of the groups file, then the hosts in no group in the order
// given.
std::vector<HostGroup> group_hosts(std::vector<Host> hosts, const Groups &groups);

// By their totals, and each group's members among themselves.
void sort_groups(std::vector<HostGroup> &groups, SortField field, bool reverse);

// The table's lines: a group's line (its name, "N hosts" in the MAC
// column), then its members' with their names indented by two; a host in no
// group as itself.
std::vector<Host> group_table_rows(const std::vector<HostGroup> &groups);

} // namespace qv
