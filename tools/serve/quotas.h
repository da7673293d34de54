// Quotas per host and billing period, from a quota file:
//
//   # host                limit per period
//   default                100G
//   aa:bb:cc:dd:ee:01      20G    throttle 1M
//   laptop-anna            50GiB
//   guest-phone            5G     throttle 2M at 80% block
//
// A host is a MAC address (any case, ':' or '-'), `default` (every host
// without its own line) or a name as the name sources give it (compared
// without regard to ASCII case; the rest of the line before the limit, so a
// name may hold blanks). A limit is a whole number of bytes with an optional
// k, M, G, T (powers of 1000) or KiB, MiB, GiB, TiB (powers of 1024), or
// `none`. After the limit, a line may name actions: `throttle RATE` (bits
// per second with k, M or G) or `block`, each at 100 % of the limit unless
// `at P%` follows it. '#' begins a comment at the start of a line or after
// a blank.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


namespace serve {

// "FILE:LINE: what is wrong", or "FILE: ..." for the file as a whole.
struct QuotaError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// A quota file is a few lines a host: anything larger is not one.
constexpr size_t quota_file_max_bytes = size_t(1) << 20;

// A limit in bytes; nothing means no quota.
using Limit = std::optional<uint64_t>;

// "20G", "50GiB", "0", "none"; nothing (as the outer optional) when the
// text is none of these.
std::optional<Limit> parse_limit(std::string_view text);

// "1M", "500k", "2G", with "bit" or "bit/s" after the letter or not: bits
// per second, at least 1k; nothing when the text is not such a rate.
std::optional<uint64_t> parse_rate(std::string_view text);

// What a host's line does once its use reaches percent of its limit.
struct Action {
	enum class Kind { throttle, block };
	Kind kind = Kind::block;
	uint64_t rate = 0; // bits per second, for throttle
	unsigned percent = 100; // 1 to 1000
	bool operator==(const Action &) const = default;
};

// "throttle 1M", "block at 120%": as the file writes it, for logs and tables.
std::string action_text(const Action &a);
// "throttle" or "block".
const char *action_kind(Action::Kind k);

// A line's limit and its actions, by percent (one action a percent).
struct Rule {
	Limit limit;
	std::vector<Action> actions;

	// The action of the highest percent that `used` has reached, or none.
	// With a limit of 0 every action is due, use or not.
	const Action *due(uint64_t used) const;
};

class Quotas {
public:
	// Throws QuotaError at the first line that is wrong. `file` names the
	// file in messages.
	static Quotas parse(std::string_view text, const std::string &file);
	// Reads and parses path.
	static Quotas load(const std::string &path);

	// The limit of a host: its MAC's line, else its name's, else the
	// default; nothing when none applies or the line says none.
	Limit limit(const std::string &mac, const std::optional<std::string> &name) const
	{
		return rule(mac, name).limit;
	}
	// The limit and actions of the line that applies, as limit() picks it.
	const Rule &rule(const std::string &mac, const std::optional<std::string> &name) const;

	// Name lines that none of `known` (the hosts' names now) matches: one
	// warning each.
	std::vector<std::string> unknown_names(const std::vector<std::string> &known) const;

	// The limit of a host without a line of its own MAC: its name's line,
	// else the default. An empty name is none.
	Limit limit_by_name(std::string_view name) const { return rule_by_name(name).limit; }
	const Rule &rule_by_name(std::string_view name) const;
	// The rule of the line that names exactly `name` (a group's name, in any
	// case); nothing without such a line, the default not standing in.
	const Rule *named(std::string_view name) const;
	// Whether any line names an action.
	bool acts() const;

	// The MACs that have a line of their own.
	std::vector<std::string> macs() const;
	// fn(mac, rule) for each of them, by MAC.
	template <typename F> void each_mac(F fn) const
	{
		for (const auto &[mac, line] : by_mac_)
			fn(std::string_view(mac), line.rule);
	}
	bool empty() const { return !default_ && by_mac_.empty() && by_name_.empty(); }

private:
	struct Line {
		Rule rule;
		int line = 0;
		std::string written; // the host as the file writes it
	};
	std::string file_;
	std::optional<Line> default_;
	std::map<std::string, Line> by_mac_; // canonical MAC
	std::map<std::string, Line> by_name_; // lowercase
};

// A billing period: the local month that begins on day `month_start`
// (1 to 31; a short month's last day when it has fewer).
struct Period {
	std::time_t start = 0, end = 0; // local midnights
	std::string first_day; // YYYY-MM-DD, as the history names the period
};

// The period that holds t.
Period period_at(std::time_t t, int month_start);

} // namespace serve
