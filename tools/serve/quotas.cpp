/*
 * Turns the text of a quota file into rules, then answers which rule a host falls under, which
 * action its use has reached and where a billing period starts and ends. Quotas::parse cuts each
 * line into words, finds the limit among them, gives the words after it to parse_actions and takes
 * what stands before it as the host, kept as the default, under a canonical MAC or under a name
 * key. Lookups build the same name key, so both sides must fold names alike. The first wrong line
 * throws QuotaError, so a caller gets the whole file's rules or none.
 */
#include "quotas.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "config_lines.h"
#include "files.h"
#include "history.h"
#include "mac.h"
#include "names.h"
#include "sanitise.h"

namespace serve {

namespace {

// Carriage return counts as a blank, so one left at the end of a line by CRLF endings is trimmed
// away instead of sticking to the last word.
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
	// -1 has mktime work out whether daylight saving time holds on that date; a fixed 0 would
	// shift the midnights of summer dates by an hour where clocks change.
	tm.tm_isdst = -1;
	return std::mktime(&tm);
}

// m must be 1 to 12, since it indexes the table. February has 29 days in 2000 and 2024 but 28 in
// 1900.
int days_in(int y, int m)
{
	static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
	return m == 2 && leap ? 29 : days[m - 1];
}

} // namespace

std::optional<Limit> parse_limit(std::string_view text)
{
	// A success that holds an empty limit, unlike std::nullopt, which says that the text is no
	// limit at all.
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
	// What follows the digits must equal a suffix in the table, case included: 5k is 5000, but 5K
	// is refused. 2GiB gives 2 * 2^30 = 2147483648.
	std::string_view suffix = text.substr(digits);
	for (const auto &s : suffixes) {
		if (suffix != s.suffix)
			continue;
		uint64_t v = 0;
		// Digits and factor are multiplied with overflow checks, so a number past 64 bits is
		// refused rather than wrapped round into a small quota.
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

namespace {

struct Word {
	std::string_view text;
	// Lets parse() cut the host out of the line itself, which keeps the blanks inside a name as
	// they were written.
	size_t at; // offset in the line
};

std::vector<Word> words_of(std::string_view line)
{
	std::vector<Word> out;
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && blank(line[i]))
			++i;
		size_t j = i;
		while (j < line.size() && !blank(line[j]))
			++j;
		if (j > i)
			out.push_back(Word{line.substr(i, j - i), i});
		i = j;
	}
	return out;
}

bool action_word(std::string_view w) { return w == "throttle" || w == "block"; }

// "80%": 1 to 1000.
std::optional<unsigned> parse_percent(std::string_view w)
{
	// At most four digits fit before the sign, so v cannot overflow below.
	if (w.size() < 2 || w.size() > 5 || w.back() != '%')
		return std::nullopt;
	unsigned v = 0;
	for (char c : w.substr(0, w.size() - 1)) {
		if (c < '0' || c > '9')
			return std::nullopt;
		v = v * 10 + unsigned(c - '0');
	}
	// A leading zero is refused, so 080% is no percentage although 80 is in range.
	if (v < 1 || v > 1000 || w[0] == '0')
		return std::nullopt;
	return v;
}

// The actions after a limit; false with the reason in error.
bool parse_actions(const std::vector<Word> &w, size_t i, std::vector<Action> &out,
		   std::string &error)
{
	while (i < w.size()) {
		Action a;
		std::string_view kind = w[i].text;
		if (kind == "block") {
			a.kind = Action::Kind::block;
			++i;
		} else if (kind == "throttle") {
			a.kind = Action::Kind::throttle;
			if (++i == w.size()) {
				error = "throttle needs a rate in bits per second, as in \"throttle 1M\"";
				return false;
			}
			auto rate = parse_rate(w[i].text);
			if (!rate) {
				error = '"';
				error += qv::sanitise(w[i].text, 40);
				error += "\" is not a rate: a whole number of bits per second, at least "
					 "1k, with k, M or G after it, as in \"throttle 1M\"";
				return false;
			}
			a.rate = *rate;
			++i;
		} else {
			error = '"';
			error += qv::sanitise(kind, 40);
			error += "\" is not an action: \"throttle RATE\" or \"block\", each with "
				 "\"at P%\" after it or not";
			return false;
		}
		if (i < w.size() && w[i].text == "at") {
			auto p = i + 1 < w.size() ? parse_percent(w[i + 1].text) : std::nullopt;
			if (!p) {
				error = "\"at\" needs a percentage of the limit from 1% to 1000%, as "
					"in \"at 80%\"";
				return false;
			}
			a.percent = *p;
			i += 2;
		}
		// Actions without "at" stand at 100, so "throttle 1M block" is refused here as two actions
		// at 100%.
		for (const Action &b : out)
			if (b.percent == a.percent) {
				error = "two actions at " + std::to_string(a.percent) + "%";
				return false;
			}
		out.push_back(a);
	}
	// Rule::due() keeps the last action it finds reached and so relies on this rising order.
	std::sort(out.begin(), out.end(),
		  [](const Action &a, const Action &b) { return a.percent < b.percent; });
	return true;
}

} // namespace

std::optional<uint64_t> parse_rate(std::string_view text)
{
	size_t digits = 0;
	while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
		++digits;
	// Unlike a limit, a rate needs its letter: 5000 alone is refused, 5k is 5000.
	if (digits == 0 || digits == text.size())
		return std::nullopt;
	uint64_t factor = 0;
	switch (text[digits]) {
	case 'k':
		factor = 1000;
		break;
	case 'M':
		factor = 1000 * 1000;
		break;
	case 'G':
		factor = 1000ull * 1000 * 1000;
		break;
	default:
		return std::nullopt;
	}
	std::string_view rest = text.substr(digits + 1);
	if (!rest.empty() && rest != "bit" && rest != "bit/s")
		return std::nullopt;
	uint64_t v = 0;
	for (size_t i = 0; i < digits; ++i)
		if (__builtin_mul_overflow(v, 10, &v) ||
		    __builtin_add_overflow(v, uint64_t(text[i] - '0'), &v))
			return std::nullopt;
	// Each factor is at least 1000, so the lower bound only turns away a zero such as 0k.
	if (__builtin_mul_overflow(v, factor, &v) || v < 1000)
		return std::nullopt;
	return v;
}

const char *action_kind(Action::Kind k) { return k == Action::Kind::throttle ? "throttle" : "block"; }

std::string action_text(const Action &a)
{
	std::string s = action_kind(a.kind);
	if (a.kind == Action::Kind::throttle) {
		static const struct {
			uint64_t factor;
			char letter;
		} units[] = {{1000ull * 1000 * 1000, 'G'}, {1000 * 1000, 'M'}, {1000, 'k'}};
		// The largest unit that divides the rate evenly is used, so nothing is rounded: 2000000
		// gives 2M, 1500000 gives 1500k. A rate from parse_rate() is a multiple of 1000 and so
		// finds a unit.
		for (const auto &u : units)
			if (a.rate % u.factor == 0) {
				s += ' ';
				s += std::to_string(a.rate / u.factor);
				s += u.letter;
				break;
			}
	}
	if (a.percent != 100) {
		s += " at ";
		s += std::to_string(a.percent);
		s += '%';
	}
	return s;
}

const Action *Rule::due(uint64_t used) const
{
	if (!limit)
		return nullptr;
	const Action *out = nullptr;
	// used * 100 >= limit * percent, in 64 bits (a 32-bit gateway's compiler
	// has no 128-bit integers): used reaches the least whole number of bytes
	// at or over limit * percent / 100, where a product too big for 64 bits
	// is never reached.
	const uint64_t q = *limit / 100, r = *limit % 100;
	for (const Action &a : actions) {
		uint64_t need = 0;
		if (__builtin_mul_overflow(q, (uint64_t)a.percent, &need) ||
		    __builtin_add_overflow(need, (r * a.percent + 99) / 100, &need))
			continue;
		if (used >= need)
			out = &a;
	}
	return out;
}

Quotas Quotas::parse(std::string_view text, const std::string &file)
{
	Quotas q;
	q.file_ = file;
	qv::ConfigLines lines(text);
	std::string_view line;
	while (lines.next(line)) {
		const int n = lines.number();
		// Throws, so the code after a failed check does not run; the use of *at further down
		// depends on that.
		auto fail = [&](const std::string &what) {
			throw QuotaError(file + ":" + std::to_string(n) + ": " + what);
		};
		line = trim(line);
		if (line.empty())
			continue;
		for (char c : line)
			if ((unsigned char)c < 0x20 && c != '\t' && c != '\r')
				fail("a control character");
		std::vector<Word> words = words_of(line);
		if (words.size() < 2)
			fail("a host and a limit are needed, as in \"default 100G\"");
		// The limit is the first word after the host that is a limit with
		// nothing or an action after it: a name may hold blanks, and words
		// that look like limits.
		std::optional<size_t> at;
		Rule rule;
		// The search starts at the second word, as the first belongs to the host. In "my 5G phone
		// 10G block", 5G is passed over because phone follows it, and 10G is taken because block
		// does.
		for (size_t i = 1; i < words.size() && !at; ++i) {
			if (i + 1 < words.size() && !action_word(words[i + 1].text))
				continue;
			if (auto limit = parse_limit(words[i].text)) {
				at = i;
				rule.limit = *limit;
			}
		}
		// The action words are never part of a name, so that a line
		// without its limit is not taken for a name with one.
		for (size_t i = 0; i < (at ? *at : words.size()); ++i)
			if (action_word(words[i].text))
				fail("a limit is needed before the actions, as in \"guest 5G block\"");
		if (!at) {
			std::string_view last = words.back().text;
			fail("\"" + qv::sanitise(last, 40) +
			     "\" is not a limit: a whole number of bytes, with k, M, G, T, KiB, MiB, "
			     "GiB or TiB after it, or none");
		}
		if (std::string e; !parse_actions(words, *at + 1, rule.actions, e))
			fail(e);
		if (!rule.limit && !rule.actions.empty())
			fail("none is no limit to act at: an action needs a limit");
		std::string_view host = trim(line.substr(0, words[*at].at));
		Line entry{std::move(rule), n, std::string(host)};
		auto twice = [&](const Line &before) {
			fail(qv::sanitise(host, 64) + " has a line already (line " +
			     std::to_string(before.line) + ")");
		};
		// Matched in lower case only: a line for "Default" goes on to the MAC and name branches.
		if (host == "default") {
			if (q.default_)
				twice(*q.default_);
			q.default_ = entry;
		} else if (auto mac = qv::canonical_mac(host)) {
			// The key is the canonical form, so the same address written with ':' and with '-'
			// counts as a second line for one host.
			if (auto it = q.by_mac_.find(*mac); it != q.by_mac_.end())
				twice(it->second);
			q.by_mac_.emplace(*mac, entry);
		} else {
			// Lookups apply name_key() but not sanitise(), so a name must reach them already
			// sanitised to meet its line.
			std::string key = qv::name_key(qv::sanitise(host, qv::max_name_chars));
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

// mac must be in canonical form to match. The reference points into this object, or at a static
// empty rule, so it must not be kept once these quotas are replaced.
const Rule &Quotas::rule(const std::string &mac, const std::optional<std::string> &name) const
{
	if (auto it = by_mac_.find(mac); it != by_mac_.end())
		return it->second.rule;
	return rule_by_name(name ? std::string_view(*name) : std::string_view());
}

const Rule &Quotas::rule_by_name(std::string_view name) const
{
	static const Rule no_rule;
	if (!name.empty())
		if (auto it = by_name_.find(qv::name_key(name)); it != by_name_.end())
			return it->second.rule;
	return default_ ? default_->rule : no_rule;
}

const Rule *Quotas::named(std::string_view name) const
{
	if (name.empty())
		return nullptr;
	auto it = by_name_.find(qv::name_key(name));
	return it == by_name_.end() ? nullptr : &it->second.rule;
}

bool Quotas::acts() const
{
	if (default_ && !default_->rule.actions.empty())
		return true;
	for (const auto *m : {&by_mac_, &by_name_})
		for (const auto &[key, line] : *m)
			if (!line.rule.actions.empty())
				return true;
	return false;
}

std::vector<std::string> Quotas::unknown_names(const std::vector<std::string> &known) const
{
	std::set<std::string> seen;
	for (const std::string &n : known)
		seen.insert(qv::name_key(n));
	std::vector<std::string> out;
	// Keys are compared in folded form, but the message shows the host as the file has it, with
	// its line to look for.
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
	// The start is computed from first_day itself, so the two cannot name different days.
	std::sscanf(p.first_day.c_str(), "%d-%d-%d", &py, &pm, &pd);
	p.start = local_midnight(py, pm, pd);
	if (++pm == 13) {
		pm = 1;
		++py;
	}
	// The end is the midnight that opens the next period. With month_start 31 and a first day of
	// 2023-01-31, February has 28 days, so the end falls on 2023-02-28.
	p.end = local_midnight(py, pm, std::min(month_start, days_in(py, pm)));
	return p;
}

} // namespace serve
