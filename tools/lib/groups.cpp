/*
 * Parses a groups file and finds the group of a host by its MAC or name. parse goes through the
 * lines once and fills the member maps with indices into groups_, so groups_ may only grow at its
 * end while they are in use. Errors in the text are thrown as GroupError; load passes them on,
 * while load_groups turns them into a message for its caller.
 */
#include "groups.h"

#include <cerrno>
#include <set>

#include "config_lines.h"
#include "files.h"
#include "hex.h"
#include "mac.h"
#include "names.h"
#include "sanitise.h"

namespace qv {
namespace {

// A carriage return counts as a blank, so that one left at the end of a line does not become part
// of the last member's name.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A word meant as a MAC address that is not one: it has a ':' (no host
// name does), or it is twelve or more hexadecimal digits with nothing but
// '-' and '.' between them ("aabbccddeeff", "aabb.ccdd.eeff").
bool looks_like_mac(std::string_view w)
{
	if (w.find(':') != std::string_view::npos)
		return true;
	// Fewer than twelve digits leave a word a name: "cafe" has four and "dead-beef" eight, so both
	// can be hosts.
	size_t digits = 0;
	for (char c : w) {
		if (hex_value(c) >= 0)
			digits++;
		else if (c != '-' && c != '.')
			return false;
	}
	return digits >= 12;
}

} // namespace

Groups Groups::parse(std::string_view text, const std::string &file)
{
	Groups g;
	g.file_ = file;
	ConfigLines lines(text);
	std::string_view line;
	while (lines.next(line)) {
		const int n = lines.number();
		auto fail = [&](const std::string &what) {
			throw GroupError(file + ":" + std::to_string(n) + ": " + what);
		};
		std::vector<std::string_view> words;
		// The words are views into the line, cut without copying. Blanks at the end of a line
		// leave i equal to start, and no empty word is added.
		for (size_t i = 0; i < line.size();) {
			while (i < line.size() && blank(line[i]))
				i++;
			size_t start = i;
			while (i < line.size() && !blank(line[i]))
				i++;
			if (i > start)
				words.push_back(line.substr(start, i - start));
		}
		if (words.empty())
			continue;
		std::string name = sanitise(words[0], max_name_chars);
		if (canonical_mac(words[0]) || looks_like_mac(words[0]))
			fail("a line begins with its group's name, not a MAC address (" + name + ")");
		if (words.size() < 2)
			fail("group " + name + " has no members: a group's line is its name, then "
			     "its members' MACs or names");
		if (auto at = g.find(name))
			fail("group " + name + " has a line already (line " +
			     std::to_string(g.groups_[*at].line) + ")");
		// Taken before the push, so it is the new group's own position. The search for an earlier
		// line of that name also has to come first, or the group would find itself.
		size_t index = g.groups_.size();
		g.groups_.push_back(Group{name, n});
		// fail throws, so the code after a call of twice is reached only for a member not seen
		// before.
		auto twice = [&](const std::string &member, int before) {
			fail(member + " is in group " + g.groups_[index].name +
			     " and already in a group (line " + std::to_string(before) +
			     "): a host belongs to one group at most");
		};
		for (size_t i = 1; i < words.size(); i++) {
			std::string_view w = words[i];
			if (auto mac = canonical_mac(w)) {
				// Members are recorded as they are read, so a repeat on the same line is caught as
				// well as one on an earlier line. by_mac_ holds no line number; mac_lines_ has to
				// be filled with it for this message.
				if (auto it = g.mac_lines_.find(*mac); it != g.mac_lines_.end())
					twice(*mac, it->second);
				g.mac_lines_.emplace(*mac, n);
				g.by_mac_.emplace(*mac, index);
				continue;
			}
			std::string member = sanitise(w, max_name_chars);
			if (looks_like_mac(w))
				fail(member + " is not a MAC address: six fields of two hexadecimal "
					      "digits between ':' or '-', as in aa:bb:cc:dd:ee:01");
			// The key is made from the sanitised name because hosts' names are sanitised too; a
			// key from the raw word might never match one.
			std::string key = name_key(member);
			if (auto it = g.by_name_.find(key); it != g.by_name_.end())
				twice(member, it->second.line);
			g.by_name_.emplace(key, Member{index, n, member});
		}
	}
	return g;
}

Groups Groups::load(const std::string &path)
{
	FileError err;
	auto text = read_file(path, name_file_max_bytes, err);
	if (!text)
		throw GroupError(path + ": cannot read: " + err.text());
	return parse(*text, path);
}

const char default_groups_file[] = "/etc/quorvane/groups";

std::optional<Groups> load_groups(const std::string &path, std::string &error)
{
	// The conditional yields a temporary string in both cases, and binding it to a const reference
	// keeps it alive until the function returns.
	const std::string &file = path.empty() ? std::string(default_groups_file) : path;
	FileError err;
	auto text = read_file(file, name_file_max_bytes, err);
	if (!text) {
		// Only the default file may be missing, which gives empty groups. A missing file that was
		// asked for by path is an error, and so is a default file that exists but cannot be read.
		if (path.empty() && err.err == ENOENT)
			return Groups{};
		error = file + ": cannot read: " + err.text();
		return std::nullopt;
	}
	try {
		return Groups::parse(*text, file);
	} catch (const GroupError &e) {
		error = e.what();
		return std::nullopt;
	}
}

std::optional<size_t> Groups::group_of(std::string_view mac,
				       const std::optional<std::string> &name) const
{
	if (groups_.empty())
		return std::nullopt;
	// MACs are compared exactly, so a mac in another form than the map's keys is not found and the
	// lookup falls through to the name.
	if (auto it = by_mac_.find(std::string(mac)); it != by_mac_.end())
		return it->second;
	if (name && !name->empty())
		if (auto it = by_name_.find(name_key(*name)); it != by_name_.end())
			return it->second.group;
	return std::nullopt;
}

// Group names are compared exactly, unlike members' names: "Anna" and "anna" are two groups.
std::optional<size_t> Groups::find(std::string_view group) const
{
	for (size_t i = 0; i < groups_.size(); i++)
		if (groups_[i].name == group)
			return i;
	return std::nullopt;
}

std::vector<std::string> Groups::unknown_names(const std::vector<std::string> &known) const
{
	std::set<std::string> seen;
	for (const std::string &k : known)
		seen.insert(name_key(k));
	// The warnings come in the order of the map's keys, not of the file's lines. Members written
	// as MACs are not in by_name_ and get none.
	std::vector<std::string> out;
	for (const auto &[key, m] : by_name_)
		if (!seen.count(key))
			out.push_back(file_ + ":" + std::to_string(m.line) + ": no name source knows " +
				      m.written + " yet: it joins group " + groups_[m.group].name +
				      " once one does");
	return out;
}

} // namespace qv
