// Groups of hosts (a person's phone, laptop and console), from a groups file:
//
//   # group  members
//   anna     aa:bb:cc:dd:ee:01 anna-phone anna-laptop
//   kids     AA-BB-CC-DD-EE-02 console
//
// One group a line: its name, then its members separated by blanks. A member
// is a MAC address (any case, ':' or '-') or a host name as the name sources
// give it (compared without regard to ASCII case), so that a phone's next
// private MAC joins its group once the lease file names it. A host belongs to
// at most one group: a member written twice is an error. When a host's MAC
// is in one group and its name in another, its MAC's line wins. '#' begins a
// comment at the start of a line or after a blank. Names of groups and
// members are sanitised as host names are.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// "FILE:LINE: what is wrong", or "FILE: ..." for the file as a whole.
struct GroupError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

struct Group {
	std::string name; // sanitised
	int line = 0;
};

class Groups {
public:
	// Throws GroupError at the first line that is wrong. `file` names the
	// file in messages.
	static Groups parse(std::string_view text, const std::string &file);
	// Reads and parses path (at most name_file_max_bytes).
	static Groups load(const std::string &path);

	// The index in groups() of a host's group: its MAC's line, else its
	// name's; nothing when it is in none. mac in the listing's form.
	std::optional<size_t> group_of(std::string_view mac,
				       const std::optional<std::string> &name) const;
	// The index of a group by its name; nothing when there is none.
	std::optional<size_t> find(std::string_view group) const;

	// Member names that none of `known` (the hosts' names now) matches: one
	// warning each, as "FILE:LINE: ...".
	std::vector<std::string> unknown_names(const std::vector<std::string> &known) const;

	// In the order of the file.
	const std::vector<Group> &groups() const { return groups_; }
	bool empty() const { return groups_.empty(); }
	// The MACs written as members, with their group's index.
	const std::map<std::string, size_t> &macs() const { return by_mac_; }

private:
	struct Member {
		size_t group = 0;
		int line = 0;
		std::string written;
	};
	std::string file_;
	std::vector<Group> groups_;
	std::map<std::string, size_t> by_mac_; // canonical MAC: group
	std::map<std::string, Member> by_name_; // lowercase name
	std::map<std::string, int> mac_lines_; // canonical MAC: its line
};

// Where the groups are read from when no option says.
extern const char default_groups_file[];

// The groups of `path` (empty: the default file, whose absence means no
// groups); nothing, with why in error, when the file cannot be read or is
// wrong.
std::optional<Groups> load_groups(const std::string &path, std::string &error);

} // namespace qv
