/*
 * Builds a table of host names and IPv4 addresses keyed by canonical MAC. load_names reads the
 * files in turn and hands each text to its add_ method, which splits it into lines and words and
 * stores through set_name and set_ipv4. Both overwrite, so reading order is priority: the aliases,
 * read last, win. Lines that do not fit are skipped without a word.
 */
#include "names.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "files.h"
#include "mac.h"
#include "sanitise.h"

namespace qv {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Calls fn(line) for each line of text.
template <typename F> void each_line(std::string_view text, F fn)
{
	// A last line without a line feed is still passed on, while a final line feed adds no empty
	// line after it.
	while (!text.empty()) {
		size_t eol = text.find('\n');
		fn(text.substr(0, eol));
		if (eol == std::string_view::npos)
			break;
		text.remove_prefix(eol + 1);
	}
}

// The blank-separated words of a line, at most max of them; the last one
// keeps the rest of the line when rest is true.
std::vector<std::string_view> words(std::string_view line, size_t max, bool rest = false)
{
	std::vector<std::string_view> w;
	size_t i = 0;
	while (w.size() < max) {
		while (i < line.size() && blank(line[i]))
			i++;
		if (i == line.size())
			break;
		size_t start = i;
		// With max 2, "MAC Living room " gives "MAC" and "Living room": inner blanks stay,
		// trailing ones go, a carriage return included.
		if (rest && w.size() == max - 1) {
			size_t end = line.size();
			while (end > start && blank(line[end - 1]))
				end--;
			w.push_back(line.substr(start, end - start));
			break;
		}
		while (i < line.size() && !blank(line[i]))
			i++;
		w.push_back(line.substr(start, i - start));
	}
	return w;
}

bool comment_or_empty(std::string_view line)
{
	size_t i = 0;
	while (i < line.size() && blank(line[i]))
		i++;
	return i == line.size() || line[i] == '#';
}

} // namespace

std::string name_key(std::string_view name)
{
	std::string out(name);
	// Only A to Z change, whatever the locale; the bytes of a UTF-8 name stay as they are.
	for (char &c : out)
		if (c >= 'A' && c <= 'Z')
			c = char(c - 'A' + 'a');
	return out;
}

bool is_ipv4(std::string_view text)
{
	const char *p = text.data(), *end = text.data() + text.size();
	for (int part = 0; part < 4; part++) {
		if (part > 0) {
			if (p == end || *p != '.')
				return false;
			p++;
		}
		unsigned v;
		auto [next, ec] = std::from_chars(p, end, v);
		// The error is tested first, as v is unset when no digit was read. "0" passes, while "01"
		// and "256" do not.
		if (ec != std::errc() || v > 255 || next - p > 3 || (next - p > 1 && *p == '0'))
			return false;
		p = next;
	}
	return p == end;
}

void HostNames::set_name(std::string_view mac, std::string_view name)
{
	auto key = canonical_mac(mac);
	if (!key || name.empty())
		return;
	// The entry is made at the first mention of a MAC, and an address already there is left alone.
	hosts_[*key].name = sanitise(name, max_name_chars);
}

void HostNames::set_ipv4(std::string_view mac, std::string_view ip)
{
	auto key = canonical_mac(mac);
	if (!key || !is_ipv4(ip))
		return;
	hosts_[*key].ipv4 = std::string(ip);
}

namespace {

// The listing's form, which every key has: no conversion needed.
bool is_canonical(std::string_view mac)
{
	if (mac.size() != 17)
		return false;
	for (size_t i = 0; i < 17; i++) {
		char c = mac[i];
		// Lower case is refused here, since it would miss the uppercase keys.
		if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
			return false;
	}
	return true;
}

} // namespace

const HostNaming *HostNames::find_listed(std::string_view mac) const
{
	if (hosts_.empty())
		return nullptr;
	auto it = hosts_.find(mac);
	return it == hosts_.end() ? nullptr : &it->second;
}

const HostNaming *HostNames::find(std::string_view mac) const
{
	if (hosts_.empty())
		return nullptr;
	// Declared outside the block because mac becomes a view of its string, which must live until
	// the lookup is done.
	std::optional<std::string> key;
	if (!is_canonical(mac)) {
		key = canonical_mac(mac);
		if (!key)
			return nullptr;
		mac = *key;
	}
	auto it = hosts_.find(mac);
	return it == hosts_.end() ? nullptr : &it->second;
}

void HostNames::add_arp(std::string_view text)
{
	bool header = true;
	each_line(text, [&](std::string_view line) {
		if (header) {
			header = false;
			return;
		}
		auto w = words(line, 6);
		if (w.size() < 4)
			return;
		unsigned flags;
		std::string_view f = w[2];
		if (f.substr(0, 2) == "0x")
			f.remove_prefix(2);
		// from_chars takes no "0x" in base 16, hence the prefix cut above. "0x6" has the 0x2 bit
		// and counts; "0x0" does not.
		auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), flags, 16);
		if (ec != std::errc() || end != f.data() + f.size() || !(flags & 0x2))
			return;
		set_ipv4(w[3], w[0]);
	});
}

void HostNames::add_ethers(std::string_view text)
{
	each_line(text, [&](std::string_view line) {
		if (comment_or_empty(line))
			return;
		auto w = words(line, 2);
		if (w.size() < 2)
			return;
		// The second word alone decides: a valid dotted quad is stored as an address, anything
		// else as a name.
		if (is_ipv4(w[1]))
			set_ipv4(w[0], w[1]);
		else
			set_name(w[0], w[1]);
	});
}

void HostNames::add_leases(std::string_view text)
{
	// Kept outside the lambda so that once a "duid" line is met, all later lines are skipped too.
	bool v6 = false;
	each_line(text, [&](std::string_view line) {
		auto w = words(line, 5);
		if (!w.empty() && w[0] == "duid")
			v6 = true;
		if (v6 || w.size() < 4)
			return;
		// The address is stored even when the name is "*", which leaves a name from an earlier
		// source in place.
		set_ipv4(w[1], w[2]);
		if (w[3] != "*")
			set_name(w[1], w[3]);
	});
}

void HostNames::add_aliases(std::string_view text)
{
	each_line(text, [&](std::string_view line) {
		if (comment_or_empty(line))
			return;
		auto w = words(line, 2, true);
		if (w.size() == 2)
			set_name(w[0], w[1]);
	});
}

HostNames load_names(const NameFiles &files, std::vector<std::string> &warnings)
{
	HostNames names;
	auto read = [&](const std::string &path, bool given, auto add) {
		if (path.empty())
			return;
		FileError err;
		auto text = read_file(path, name_file_max_bytes, err);
		if (text)
			(names.*add)(*text);
		else if (given || err.err != ENOENT)
			warnings.push_back("cannot read " + path + ": " + err.text() +
					   " (left out of the names)");
	};
	read(files.arp, files.arp_given, &HostNames::add_arp);
	read(files.ethers, files.ethers_given, &HostNames::add_ethers);
	// With several lease files, a later one replaces what an earlier one said of the same MAC.
	for (const auto &path : files.leases)
		read(path, files.leases_given, &HostNames::add_leases);
	read(files.aliases, files.aliases_given, &HostNames::add_aliases);
	return names;
}

} // namespace qv
