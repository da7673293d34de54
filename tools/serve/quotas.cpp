/*
 * Turns the text of a quota file into limits per host, answers which limit holds for a given MAC
 * and name, and works out the billing period around a moment. Text goes from load through parse,
 * which splits each line into host and limit and files it under the default, a MAC or a lowercase
 * name. Lookups then go from the most specific entry to the least. The first bad line throws, so
 * no half-read set of quotas is returned.
 */
#include "quotas.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "files.h"
#include "history.h"
#include "mac.h"
#include "names.h"
#include "sanitise.h"

namespace serve {

namespace {

std::string lower(std::string_view s)
{
	std::string out(s);
	for (char &c : out)
		if (c >= 'A' && c <= 'Z')
			c = char(c - 'A' + 'a');
	return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s)
{
	while (!s.empty() && blank(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && blank(s.back()))
		s.remove_suffix(1);
	return s;
}

std::time_t local_midnight(int y, int m, int d)
{
	std::tm tm{};
	tm.tm_year = y - 1900;
	tm.tm_mon = m - 1;
	tm.tm_mday = d;
	// A negative tm_isdst lets mktime find out whether summer time holds on that date; a fixed 0
	// would put midnight an hour off in summer.
	tm.tm_isdst = -1;
	return std::mktime(&tm);
}

int days_in(int y, int m)
{
	static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
	return m == 2 && leap ? 29 : days[m - 1];
}

} // namespace

std::optional<Limit> parse_limit(std::string_view text)
{
	// The outer optional is set and the Limit inside it is empty, so a caller can tell "none" from
	// text that is no limit at all.
	if (text == "none")
		return Limit{};
	size_t digits = 0;
	while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
		++digits;
	if (digits == 0)
		return std::nullopt;
	static const struct {
		std::string_view suffix;
		uint64_t factor;
	} suffixes[] = {
		{"", 1},
		{"k", 1000},
		{"M", 1000 * 1000},
		{"G", 1000ull * 1000 * 1000},
		{"T", 1000ull * 1000 * 1000 * 1000},
		{"KiB", 1ull << 10},
		{"MiB", 1ull << 20},
		{"GiB", 1ull << 30},
		{"TiB", 1ull << 40},
	};
	std::string_view suffix = text.substr(digits);
	for (const auto &s : suffixes) {
		if (suffix != s.suffix)
			continue;
		// Both the digits and the factor are checked for 64-bit overflow: 20000000T would be 2e19,
		// above the largest value of about 1.8e19, and gives nothing rather than a small wrapped
		// limit.
		uint64_t v = 0;
		for (size_t i = 0; i < digits; ++i)
			if (__builtin_mul_overflow(v, 10, &v) ||
			    __builtin_add_overflow(v, uint64_t(text[i] - '0'), &v))
				return std::nullopt;
		if (__builtin_mul_overflow(v, s.factor, &v))
			return std::nullopt;
		return Limit{v};
	}
	return std::nullopt;
}

Quotas Quotas::parse(std::string_view text, const std::string &file)
{
	Quotas q;
	q.file_ = file;
	int n = 0;
	while (!text.empty()) {
		size_t eol = text.find('\n');
		std::string_view line = text.substr(0, eol);
		text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
		++n;
		auto fail = [&](const std::string &what) {
			throw QuotaError(file + ":" + std::to_string(n) + ": " + what);
		};
		// A '#' inside a word stays part of it, so "pc#2 5G" is a line for the host pc#2.
		for (size_t i = 0; i < line.size(); ++i)
			if (line[i] == '#' && (i == 0 || blank(line[i - 1]))) {
				line = line.substr(0, i);
				break;
			}
		line = trim(line);
		if (line.empty())
			continue;
		for (char c : line)
			if ((unsigned char)c < 0x20 && c != '\t' && c != '\r')
				fail("a control character");
		// The limit is the last word: "living room 5G" splits at its last blank into "living room"
		// and "5G". A line of one word leaves cut at 0 and the host empty.
		size_t cut = line.size();
		while (cut > 0 && !blank(line[cut - 1]))
			--cut;
		std::string_view host = trim(line.substr(0, cut)), word = line.substr(cut);
		if (host.empty())
			fail("a host and a limit are needed, as in \"default 100G\"");
		auto limit = parse_limit(word);
		if (!limit)
			fail("\"" + qv::sanitise(word, 40) +
			     "\" is not a limit: a whole number of bytes, with k, M, G, T, KiB, MiB, "
			     "GiB or TiB after it, or none");
		Line entry{*limit, n, std::string(host)};
		// Throws through fail, so an emplace below is reached only with a new key.
		auto twice = [&](const Line &before) {
			fail(qv::sanitise(host, 64) + " has a line already (line " +
			     std::to_string(before.line) + ")");
		};
		if (host == "default") {
			if (q.default_)
				twice(*q.default_);
			q.default_ = entry;
		} else if (auto mac = qv::canonical_mac(host)) {
			if (auto it = q.by_mac_.find(*mac); it != q.by_mac_.end())
				twice(it->second);
			q.by_mac_.emplace(*mac, entry);
		} else {
			std::string key = lower(qv::sanitise(host, qv::max_name_chars));
			if (auto it = q.by_name_.find(key); it != q.by_name_.end())
				twice(it->second);
			q.by_name_.emplace(key, entry);
		}
	}
	return q;
}

Quotas Quotas::load(const std::string &path)
{
	qv::FileError err;
	auto text = qv::read_file(path, quota_file_max_bytes, err);
	if (!text)
		throw QuotaError(path + ": cannot read: " + err.text());
	return parse(*text, path);
}

// A MAC line that says none ends the search with an empty Limit. It does not fall through to the
// name or the default, so one host can be exempted from a default.
Limit Quotas::limit(const std::string &mac, const std::optional<std::string> &name) const
{
	if (auto it = by_mac_.find(mac); it != by_mac_.end())
		return it->second.limit;
	return limit_by_name(name ? std::string_view(*name) : std::string_view());
}

Limit Quotas::limit_by_name(std::string_view name) const
{
	if (!name.empty())
		if (auto it = by_name_.find(lower(name)); it != by_name_.end())
			return it->second.limit;
	return default_ ? default_->limit : Limit{};
}

std::vector<std::string> Quotas::unknown_names(const std::vector<std::string> &known) const
{
	std::set<std::string> seen;
	for (const std::string &n : known)
		seen.insert(lower(n));
	std::vector<std::string> out;
	for (const auto &[key, line] : by_name_)
		if (!seen.count(key))
			out.push_back(file_ + ":" + std::to_string(line.line) + ": no name source knows " +
				      qv::sanitise(line.written, 64) +
				      " yet: its quota applies once one does");
	return out;
}

std::vector<std::string> Quotas::macs() const
{
	std::vector<std::string> out;
	for (const auto &[mac, line] : by_mac_)
		out.push_back(mac);
	return out;
}

Period period_at(std::time_t t, int month_start)
{
	std::tm tm{};
	localtime_r(&t, &tm);
	int y = tm.tm_year + 1900, m = tm.tm_mon + 1;
	Period p;
	p.first_day = period_start(y, m, tm.tm_mday, UsageBy::month, month_start).value_or("");
	int py = 0, pm = 0, pd = 0;
	std::sscanf(p.first_day.c_str(), "%d-%d-%d", &py, &pm, &pd);
	p.start = local_midnight(py, pm, pd);
	// A period from 31 January with month_start 31 ends at midnight on 28 February, or 29 in a
	// leap year; one that starts in December ends in January of the next year.
	if (++pm == 13) {
		pm = 1;
		++py;
	}
	p.end = local_midnight(py, pm, std::min(month_start, days_in(py, pm)));
	return p;
}

} // namespace serve
