// Usage history: bytes down and up per host and hour, kept in an SQLite file.
//
// Each reading of the listing is compared with the one before: the growth of
// a host's counters is added to the host's row for the local hour of the
// reading. How much moved comes from the counters alone; the wall clock only
// says in which hour it is booked, so a clock stepped forward or back books
// nothing twice and loses nothing. A counter that went down, or an online
// time that did not keep up with the monotonic clock, means the record was
// made anew (the host was forgotten, the module reloaded, the gateway
// rebooted): the new counter is all new bytes, and nothing added before is
// taken back. Readings are added up in memory and written in one transaction
// per commit, so a power cut loses at most what came since the last commit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace serve {

struct HistoryError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// What the history needs of one host in a reading.
struct Counters {
	std::string mac; // uppercase, as listed
	uint64_t rx_bytes = 0; // towards the host: down
	uint64_t tx_bytes = 0; // from the host: up
	uint64_t online_timer = 0; // seconds the record has existed
	std::string name = {}; // sanitised; empty when no name source knows it
};

// When a reading was taken, by the wall clock (where its bytes are booked)
// and by the monotonic clock of one boot (how long it has been).
struct Moment {
	std::time_t wall = 0;
	int64_t mono_ms = 0;
	std::string boot; // the kernel's boot id; empty when unknown
};

// The moment now, by CLOCK_REALTIME, CLOCK_MONOTONIC and the boot id.
Moment moment_now();

// Rows older than this are folded into daily rows, and daily rows older than
// the second figure are deleted.
constexpr int history_hourly_days = 45;
constexpr int history_daily_days = 731;
// A wall clock before this (2020-01-01) has not been set since boot (a
// gateway without a real-time clock starts in 1970): bytes read then wait
// for a clock that says where they belong.
constexpr std::time_t history_clock_floor = 1577836800;
// 2: the monotonic time, boot and last name of each host.
constexpr int history_schema = 2;

struct UsageRow {
	std::string mac;
	std::string period; // first day of the period, YYYY-MM-DD (local time)
	uint64_t down = 0;
	uint64_t up = 0;
	std::string name = {}; // the last name the server saw, sanitised; may be empty
	std::time_t hour = 0; // by hour: when the hour began; period is then its local
			      // "YYYY-MM-DD HH:MM"
};

enum class UsageBy { day, month };

// Which days a usage query adds up, and how many rows it may answer.
struct UsageRange {
	std::string from, to; // local dates YYYY-MM-DD, both included; empty: no end
	// 0: every period. Else the newest whole periods of the range whose rows
	// (periods times hosts), and whose days read from the file, stay within
	// this; one period at least.
	size_t max_rows = 0;
};

struct UsagePage {
	std::vector<UsageRow> rows;
	// When max_rows left older periods of the range out: the last day of
	// those, the `to` of the page before this one.
	std::optional<std::string> earlier;
};

// What commit() would write, to say what a failed commit lost.
struct Unsaved {
	size_t hosts = 0;
	uint64_t down = 0, up = 0;
	std::optional<std::time_t> since; // the first reading not yet written
};

class History {
public:
	// Opens or creates the file, bringing an older schema up to date.
	// Throws HistoryError when it cannot, when the file holds a schema
	// newer than this program's, or, for a writer, when another writer
	// holds the file.
	// read_only: for a reader beside the server; the file must exist.
	explicit History(const std::string &path, bool read_only = false);
	~History();
	History(const History &) = delete;
	History &operator=(const History &) = delete;

	// Adds one reading taken at `now`.
	void record(const Moment &now, const std::vector<Counters> &hosts);

	// Writes what was recorded since the last commit in one transaction, and
	// drops rows past their retention (by the wall clock `now`).
	void commit(std::time_t now);

	// Totals per host and period, the uncommitted readings included. A month
	// period begins on day `month_start` (1 to 31) of each month. An empty
	// `mac` selects every host. Sorted by period, then MAC. Rows that cannot
	// be real (an impossible date, a negative count, not a MAC) are left out
	// and, when `skipped` is given, said there.
	std::vector<UsageRow> usage(UsageBy by, int month_start = 1, const std::string &mac = {},
				    std::vector<std::string> *skipped = nullptr);
	// The same over the days of `range`, newest periods first when it
	// bounds the rows. The hours are not read from the file (their days'
	// totals are kept in memory) and the days are read newest first, so that
	// a bounded page costs about its rows, whatever the history holds.
	UsagePage usage(UsageBy by, int month_start, const std::string &mac, const UsageRange &range,
			std::vector<std::string> *skipped = nullptr);

	// Totals per host and local hour from `since` on (the hourly rows, kept
	// history_hourly_days), the uncommitted readings included, sorted by
	// hour, then MAC; an empty `mac` selects every host. With max_rows, the
	// oldest whole hours of those that hold at most that many rows (one hour
	// at least), and `later` set to the first hour left out, if any.
	std::vector<UsageRow> hourly(std::time_t since, const std::string &mac = {},
				     std::vector<std::string> *skipped = nullptr, size_t max_rows = 0,
				     std::optional<std::time_t> *later = nullptr);

	// Each host's bytes, down plus up, on the local dates from `first_day`
	// to `last_day` (YYYY-MM-DD, both included), the uncommitted readings
	// included: the same as adding up usage() over those dates, with
	// what is written read again only after a commit.
	std::map<std::string, uint64_t> span_use(const std::string &first_day,
						 const std::string &last_day);
	// The same sorted by MAC, the MACs viewed in the history's own strings:
	// valid until the next record(), commit() or span query.
	const std::vector<std::pair<std::string_view, uint64_t>> &
	span_use_sorted(const std::string &first_day, const std::string &last_day);

	// Whether the history has seen the host (in a reading or its file).
	bool known(const std::string &mac) const { return last_.count(mac) != 0; }
	// The last name a host had; empty when it had none.
	const std::string &last_name(const std::string &mac) const;
	// last_name() of each of `macs` (sorted, no MAC twice) in one walk of the
	// hosts rather than a search each.
	std::vector<std::string_view> last_names(const std::vector<std::string_view> &macs) const;

	// When the last reading the history holds was taken (for a reader, the
	// last one its writer committed); nothing before the first.
	std::optional<std::time_t> last_reading_time() const
	{
		return last_reading_ ? std::optional(last_reading_->wall) : std::nullopt;
	}

	bool dirty() const { return !pending_.empty() || !unplaced_.empty() || last_changed_; }
	Unsaved unsaved() const;
	// Rows of the file's hosts left out when it was opened, as above.
	const std::vector<std::string> &load_warnings() const { return load_warnings_; }

private:
	struct Last {
		uint64_t rx = 0, tx = 0, online = 0;
		std::time_t seen = 0; // wall clock
		int64_t mono_ms = -1; // monotonic clock of `boot`; -1: unknown
		std::string boot;
		std::string name;
	};
	struct Bytes {
		uint64_t down = 0, up = 0;
	};

	void exec(const char *sql);
	void create_or_migrate(int version);
	void rekey(const std::string &table);
	void load(int version);
	void lock(const std::string &path);
	bool new_run(const Last &l, const Counters &h, const Moment &now) const;
	bool learned_since_last_reading(const Counters &h, const Moment &now) const;
	// The parts of a commit, in its transaction.
	void write_hours();
	void write_last();
	struct Folded {
		int64_t hour;
		std::string mac;
		Bytes bytes;
	};
	std::vector<Folded> fold_hours(int64_t cut);
	void drop_expired(std::time_t now);

	sqlite3 *db_ = nullptr;
	int lock_fd_ = -1;
	std::map<std::string, Last> last_;
	// Where each host of the last reading is in last_, by its place in the
	// reading: the listing keeps its order from one reading to the next, so
	// a host is found with one comparison (checked; a search when it fails).
	// Cleared whenever a host leaves last_.
	std::vector<std::map<std::string, Last>::iterator> places_;
	// (mac, hour) looked up with a MAC viewed, not copied.
	struct HourLess {
		using is_transparent = void;
		template <typename A, typename B> bool operator()(const A &a, const B &b) const
		{
			int c = std::string_view(a.first).compare(std::string_view(b.first));
			return c != 0 ? c < 0 : a.second < b.second;
		}
	};
	std::map<std::pair<std::string, int64_t>, Bytes, HourLess> pending_; // (mac, local hour start)
	std::optional<std::time_t> pending_since_;
	// Bytes read while the wall clock was not set, by MAC: booked at the
	// first reading after it is; until then not written, and the counters
	// written for the host are less these, so a restart counts them again.
	std::map<std::string, Bytes> unplaced_;
	std::optional<Moment> last_reading_;
	bool last_changed_ = false;
	std::vector<std::string> load_warnings_;
	uint64_t commits_ = 0;
	struct SpanCache {
		std::string first, last;
		uint64_t commits = 0;
		std::vector<std::pair<std::string, uint64_t>> use; // sorted by MAC
	};
	std::optional<SpanCache> span_cache_;
	std::optional<SpanCache> carried_span(int64_t cut);
	// The committed hourly rows added up per local date and host: what
	// usage() and span_use() read instead of the file's hours. Built when
	// the file is opened, kept by commit(); sorted by day number, then MAC
	// as a number, one entry each: 32 bytes per host and day of hours kept.
	struct HourDay {
		int32_t day;
		uint64_t mac;
		uint64_t down, up;
		bool operator<(const HourDay &o) const { return day != o.day ? day < o.day : mac < o.mac; }
	};
	std::vector<HourDay> hour_days_;
	std::vector<HourDay>::const_iterator first_hour_day(int32_t day) const
	{
		return std::lower_bound(hour_days_.begin(), hour_days_.end(), HourDay{day, 0, 0, 0});
	}
	void add_hour_day(int64_t hour, const std::string &mac, uint64_t down, uint64_t up, bool take);
	std::vector<std::pair<std::string_view, uint64_t>> span_now_;
};

// The first day (local time) of the period that holds the local date
// `y-m-d`, as YYYY-MM-DD; nothing when the date does not exist. A month
// start past the end of a short month falls on its last day.
std::optional<std::string> period_start(int y, int m, int d, UsageBy by, int month_start);

// The instant at which the local hour that holds t began: in a zone whose
// offset is not whole hours, not a multiple of 3600.
std::time_t local_hour_start(std::time_t t);

} // namespace serve
