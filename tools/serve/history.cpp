#include "history.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "hex.h"
#include "names.h"
#include "sanitise.h"

namespace serve {

namespace {

// One prepared statement, finalized on every path.
class Statement {
public:
	Statement(sqlite3 *db, const char *sql) : db_(db)
	{
		if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
			throw HistoryError(std::string("history: ") + sqlite3_errmsg(db));
	}
	~Statement() { sqlite3_finalize(st_); }
	Statement(const Statement &) = delete;
	Statement &operator=(const Statement &) = delete;

	Statement &bind(int i, const std::string &v)
	{
		sqlite3_bind_text(st_, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
		return *this;
	}
	Statement &bind(int i, int64_t v)
	{
		sqlite3_bind_int64(st_, i, v);
		return *this;
	}
	Statement &bind_null(int i)
	{
		sqlite3_bind_null(st_, i);
		return *this;
	}
	// True while there is a row to read.
	bool step()
	{
		int rc = sqlite3_step(st_);
		if (rc == SQLITE_ROW)
			return true;
		if (rc != SQLITE_DONE)
			throw HistoryError(std::string("history: ") + sqlite3_errmsg(db_));
		return false;
	}
	void run()
	{
		step();
		sqlite3_reset(st_);
		sqlite3_clear_bindings(st_);
	}
	int64_t i64(int col) { return sqlite3_column_int64(st_, col); }
	// The column's value when it is an integer in [lo, hi].
	std::optional<int64_t> integer(int col, int64_t lo, int64_t hi)
	{
		if (sqlite3_column_type(st_, col) != SQLITE_INTEGER)
			return std::nullopt;
		int64_t v = sqlite3_column_int64(st_, col);
		if (v < lo || v > hi)
			return std::nullopt;
		return v;
	}
	bool is_null(int col) { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
	bool is_text(int col) { return sqlite3_column_type(st_, col) == SQLITE_TEXT; }
	std::string text(int col)
	{
		auto p = reinterpret_cast<const char *>(sqlite3_column_text(st_, col));
		return p ? std::string(p, (size_t)sqlite3_column_bytes(st_, col)) : "";
	}

private:
	sqlite3 *db_;
	sqlite3_stmt *st_ = nullptr;
};

// SQLite stores signed 64-bit integers; byte totals stay far below 2^63.
int64_t sq(uint64_t v) { return (int64_t)v; }

constexpr int64_t max_count = INT64_MAX;
// Times in the file are Unix seconds within a few thousand years of now:
// far enough from the ends of int64 that differences cannot overflow.
constexpr int64_t max_seconds = int64_t(1) << 40;
constexpr int64_t max_mono_ms = int64_t(1) << 53;

int days_in_month(int y, int m)
{
	static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
	return m == 2 && leap ? 29 : days[m - 1];
}

bool valid_date(int y, int m, int d)
{
	return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

std::string format_date(int y, int m, int d)
{
	char buf[40];
	std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
	return buf;
}

std::optional<std::string> local_date(std::time_t t)
{
	std::tm tm{};
	if (!localtime_r(&t, &tm) || !valid_date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday))
		return std::nullopt;
	return format_date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// the date of such a number.
int32_t day_number(int y, int m, int d)
{
	y -= m <= 2;
	int era = (y >= 0 ? y : y - 399) / 400;
	int yoe = y - era * 400;
	int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + doe - 719468;
}

std::string day_text(int32_t n)
{
	int z = n + 719468;
	int era = (z >= 0 ? z : z - 146096) / 146097;
	int doe = z - era * 146097;
	int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	int mp = (5 * doy + 2) / 153;
	int d = doy - (153 * mp + 2) / 5 + 1;
	int m = mp < 10 ? mp + 3 : mp - 9;
	return format_date(yoe + era * 400 + (m <= 2), m, d);
}

std::optional<int32_t> local_day(std::time_t t)
{
	std::tm tm{};
	if (!localtime_r(&t, &tm) || !valid_date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday))
		return std::nullopt;
	return day_number(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A MAC as listed (XX:XX:XX:XX:XX:XX, checked by is_listed_mac) as a number,
// and back.
uint64_t mac_number(const std::string &mac)
{
	uint64_t v = 0;
	for (size_t i = 0; i < 17; i += 3)
		v = v << 8 | (uint64_t)(qv::hex_value(mac[i]) << 4 | qv::hex_value(mac[i + 1]));
	return v;
}

std::string mac_text(uint64_t v)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string s(17, ':');
	for (int i = 5; i >= 0; --i, v >>= 8) {
		s[(size_t)i * 3] = digits[v >> 4 & 15];
		s[(size_t)i * 3 + 1] = digits[v & 15];
	}
	return s;
}

// "YYYY-MM-DD" of a day that exists, exactly so.
bool parse_date(const std::string &s, int &y, int &m, int &d)
{
	if (s.size() != 10 || s[4] != '-' || s[7] != '-')
		return false;
	for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
		if (s[i] < '0' || s[i] > '9')
			return false;
	y = std::stoi(s.substr(0, 4));
	m = std::stoi(s.substr(5, 2));
	d = std::stoi(s.substr(8, 2));
	return valid_date(y, m, d);
}

// A name as stored: kept when it is what the name sources' sanitising
// leaves (no control characters, well-formed UTF-8, backslashes only in
// escapes); anything else, written by another program, is sanitised here.
std::string stored_name(const std::string &s)
{
	std::string doubled;
	for (char c : s) {
		doubled += c;
		if (c == '\\')
			doubled += c;
	}
	std::string clean = qv::sanitise(s, qv::max_name_chars * 4);
	return clean == doubled ? s : clean;
}

// XX:XX:XX:XX:XX:XX in uppercase hexadecimal, as the listing writes a MAC.
bool is_listed_mac(const std::string &s)
{
	if (s.size() != 17)
		return false;
	for (size_t i = 0; i < 17; ++i) {
		char c = s[i];
		if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
			return false;
	}
	return true;
}

// Rows left out, said once per kind with a count and the first example.
class Skips {
public:
	void add(const char *table, const std::string &what)
	{
		auto &[n, first] = by_table_[table];
		if (n++ == 0)
			first = qv::sanitise(what, 80);
	}
	void report(std::vector<std::string> &out) const
	{
		for (const auto &[table, e] : by_table_)
			out.push_back("history: skipped " + std::to_string(e.first) + " " + table +
				      (e.first == 1 ? " row" : " rows") +
				      " that cannot be real (first: " + e.second + ")");
	}

private:
	std::map<std::string, std::pair<size_t, std::string>> by_table_;
};

std::string read_boot_id()
{
	FILE *f = std::fopen("/proc/sys/kernel/random/boot_id", "re");
	if (!f)
		return {};
	char buf[64] = {};
	size_t n = std::fread(buf, 1, sizeof buf - 1, f);
	std::fclose(f);
	std::string s(buf, n);
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

} // namespace

Moment moment_now()
{
	static const std::string boot = read_boot_id();
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return Moment{std::time(nullptr), (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000, boot};
}

std::time_t local_hour_start(std::time_t t)
{
	std::tm tm{};
	if (!localtime_r(&t, &tm))
		return t;
	return t - tm.tm_min * 60 - tm.tm_sec;
}

std::optional<std::string> period_start(int y, int m, int d, UsageBy by, int month_start)
{
	if (!valid_date(y, m, d) || month_start < 1 || month_start > 31)
		return std::nullopt;
	if (by == UsageBy::month) {
		int s = std::min(month_start, days_in_month(y, m));
		if (d < s) {
			if (--m == 0) {
				m = 12;
				if (--y == 0)
					return std::nullopt;
			}
			s = std::min(month_start, days_in_month(y, m));
		}
		d = s;
	}
	return format_date(y, m, d);
}

History::History(const std::string &path, bool read_only)
{
	if (!read_only && path != ":memory:")
		lock(path);
	int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
	if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
		std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
		sqlite3_close(db_);
		if (lock_fd_ >= 0)
			close(lock_fd_);
		throw HistoryError("cannot open history " + path + ": " + msg);
	}
	try {
		sqlite3_busy_timeout(db_, 5000);
		int version = 0;
		{
			Statement st(db_, "PRAGMA user_version");
			if (st.step())
				version = (int)st.i64(0);
		}
		if (version > history_schema)
			throw HistoryError("history " + path + " has schema version " +
					   std::to_string(version) + ", newer than this quorvane (" +
					   std::to_string(history_schema) +
					   "): use a newer quorvane or another --db file");
		if (read_only) {
			if (version == 0)
				throw HistoryError(path + " holds no history");
			load(version);
			return;
		}
		// WAL: a commit appends to the log and a power cut leaves the last
		// whole transaction; FULL syncs the log at every commit, which is
		// cheap at one commit every few minutes.
		exec("PRAGMA journal_mode=WAL");
		exec("PRAGMA synchronous=FULL");
		create_or_migrate(version);
		load(history_schema);
	} catch (...) {
		sqlite3_close(db_);
		if (lock_fd_ >= 0)
			close(lock_fd_);
		throw;
	}
}

History::~History()
{
	sqlite3_close(db_);
	// After SQLite has let go of the file: closing a descriptor of it drops
	// every POSIX lock this process holds on it.
	if (lock_fd_ >= 0)
		close(lock_fd_);
}

// One writer per file, for the writer's whole life: two servers over one
// history would each book the same traffic. The lock is flock(2) on the
// history file itself, which SQLite's own (POSIX, byte-range) locks do not
// touch: readers such as quorvane usage go on reading, and the kernel drops
// the lock with the process however it ends, so a crash leaves nothing to
// clean up.
void History::lock(const std::string &path)
{
	lock_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (lock_fd_ < 0) {
		// SQLite says why in its own words (a directory, no permission...).
		if (errno == ELOOP)
			lock_fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
		if (lock_fd_ < 0)
			throw HistoryError("cannot open history " + path + ": " + std::strerror(errno));
	}
	if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
		int err = errno;
		close(lock_fd_);
		lock_fd_ = -1;
		if (err == EWOULDBLOCK)
			throw HistoryError("history " + path +
					   " is in use by another quorvane serve: two would book the "
					   "same traffic twice (stop the other one, or give this one "
					   "another --db)");
		throw HistoryError("cannot lock history " + path + ": " + std::strerror(err));
	}
}

void History::exec(const char *sql)
{
	char *err = nullptr;
	if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
		std::string msg = err ? err : sqlite3_errmsg(db_);
		sqlite3_free(err);
		throw HistoryError("history: " + msg);
	}
}

// The time-first form of the hourly and daily tables.
namespace {
std::string time_first(const std::string &name, const char *time, const char *type)
{
	return "CREATE TABLE " + name + " (mac TEXT NOT NULL, " + time + " " + type +
	       " NOT NULL, down INTEGER NOT NULL, up INTEGER NOT NULL, PRIMARY KEY (" + time +
	       ", mac)) WITHOUT ROWID";
}
} // namespace

// TABLE (hourly or daily) made, or keyed by time first when a file has it
// keyed by host first: the rows copied into the new form, which takes its
// name (its indexes go with the old table and are made again after).
void History::rekey(const std::string &table)
{
	const bool hourly = table == "hourly";
	const char *time = hourly ? "hour" : "day";
	const char *type = hourly ? "INTEGER" : "TEXT";
	std::string sql;
	{
		Statement st(db_, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
		st.bind(1, table);
		if (st.step())
			sql = st.text(0);
	}
	if (sql.empty()) {
		exec(time_first(table, time, type).c_str());
		return;
	}
	if (sql.find("PRIMARY KEY (mac, ") == std::string::npos)
		return;
	exec(time_first(table + "_by_time", time, type).c_str());
	exec(("INSERT INTO " + table + "_by_time SELECT mac, " + time + ", down, up FROM " + table)
		     .c_str());
	exec(("DROP TABLE " + table).c_str());
	exec(("ALTER TABLE " + table + "_by_time RENAME TO " + table).c_str());
}

void History::create_or_migrate(int version)
{
	exec("BEGIN IMMEDIATE");
	try {
		// Time first: a commit writes the current hour's row of every host,
		// rows that then lie side by side in a page or two. Keyed by host
		// first they lay a host's whole history apart, one page written per
		// host and commit: 280 KB a commit at 64 hosts on a file of 44 days.
		// A file keyed the old way is keyed anew, rows unchanged (an older
		// quorvane reads and writes either).
		for (const char *table : {"hourly", "daily"})
			rekey(table);
		exec("CREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value)"
		     " WITHOUT ROWID");
		// Keyed by time, the tables themselves give the hours a commit folds
		// into days, the last hours and a range of days read newest first:
		// the indexes by time an earlier build of this version made would
		// only hold the rows twice.
		for (const char *index : {"hourly_by_hour", "hourly_by_time", "daily_by_day"})
			exec((std::string("DROP INDEX IF EXISTS ") + index).c_str());
		if (version == 1) {
			// Schema 1 knew each host's wall-clock time alone.
			exec("ALTER TABLE last ADD COLUMN mono INTEGER");
			exec("ALTER TABLE last ADD COLUMN boot TEXT");
			exec("ALTER TABLE last ADD COLUMN name TEXT");
		} else {
			exec("CREATE TABLE IF NOT EXISTS last (mac TEXT PRIMARY KEY, rx INTEGER NOT NULL,"
			     " tx INTEGER NOT NULL, online INTEGER NOT NULL, seen INTEGER NOT NULL,"
			     " mono INTEGER, boot TEXT, name TEXT) WITHOUT ROWID");
		}
		exec(("PRAGMA user_version=" + std::to_string(history_schema)).c_str());
		exec("COMMIT");
	} catch (...) {
		sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
		throw;
	}
}

void History::load(int version)
{
	Skips skips;
	{
		Statement st(db_, version >= 2
					  ? "SELECT mac, rx, tx, online, seen, mono, boot, name FROM last"
					  : "SELECT mac, rx, tx, online, seen FROM last");
		while (st.step()) {
			std::string mac = st.text(0);
			auto rx = st.integer(1, 0, max_count), tx = st.integer(2, 0, max_count);
			auto online = st.integer(3, 0, max_count);
			auto seen = st.integer(4, -max_seconds, max_seconds);
			std::optional<int64_t> mono = -1;
			if (version >= 2 && !st.is_null(5))
				mono = st.integer(5, 0, max_mono_ms);
			if (!is_listed_mac(mac) || !rx || !tx || !online || !seen || !mono) {
				skips.add("last", mac);
				continue;
			}
			Last l{(uint64_t)*rx, (uint64_t)*tx, (uint64_t)*online, (std::time_t)*seen, *mono,
			       {}, {}};
			if (version >= 2) {
				l.boot = st.text(6);
				l.name = stored_name(st.text(7));
			}
			last_[mac] = std::move(l);
		}
	}
	{
		// The hours' days, each hour's local date worked out once.
		std::map<int64_t, std::optional<int32_t>> days;
		Statement st(db_, "SELECT mac, hour, down, up FROM hourly");
		while (st.step()) {
			auto hour = st.integer(1, -max_seconds, max_seconds);
			auto down = st.integer(2, 0, max_count), up = st.integer(3, 0, max_count);
			std::string mac = st.text(0);
			std::optional<int32_t> day;
			if (hour) {
				auto it = days.find(*hour);
				if (it == days.end())
					it = days.emplace(*hour, local_day(*hour)).first;
				day = it->second;
			}
			if (!day || !down || !up || !is_listed_mac(mac)) {
				skips.add("hourly", mac + " " + st.text(1));
				continue;
			}
			hour_days_.push_back({*day, mac_number(mac), (uint64_t)*down, (uint64_t)*up});
		}
		std::sort(hour_days_.begin(), hour_days_.end());
		size_t n = 0;
		for (const HourDay &h : hour_days_) {
			if (n && hour_days_[n - 1].day == h.day && hour_days_[n - 1].mac == h.mac) {
				hour_days_[n - 1].down += h.down;
				hour_days_[n - 1].up += h.up;
			} else {
				hour_days_[n++] = h;
			}
		}
		hour_days_.resize(n);
		hour_days_.shrink_to_fit();
	}
	std::map<std::string, std::string> state;
	{
		Statement st(db_, "SELECT key, value FROM state");
		while (st.step())
			state[st.text(0)] = st.text(1);
	}
	auto number = [&](const char *key, int64_t lo, int64_t hi) -> std::optional<int64_t> {
		auto it = state.find(key);
		if (it == state.end() || it->second.empty() || it->second.size() > 19 ||
		    it->second.find_first_not_of("-0123456789") != std::string::npos)
			return std::nullopt;
		int64_t v = std::stoll(it->second);
		return v >= lo && v <= hi ? std::optional(v) : std::nullopt;
	};
	if (auto wall = number("last_reading", -max_seconds, max_seconds)) {
		Moment m{(std::time_t)*wall, -1, {}};
		if (auto mono = number("last_reading_mono", 0, max_mono_ms)) {
			m.mono_ms = *mono;
			m.boot = state["last_reading_boot"];
		}
		last_reading_ = m;
	}
	skips.report(load_warnings_);
}

// Whether a host's record in this reading is another one than the record
// last seen under its MAC: its bytes are then all new.
bool History::new_run(const Last &l, const Counters &h, const Moment &now) const
{
	if (h.rx_bytes < l.rx || h.tx_bytes < l.tx || h.online_timer < l.online)
		return true;
	uint64_t grown = h.online_timer - l.online;
	if (l.mono_ms >= 0 && l.boot == now.boot && now.mono_ms >= l.mono_ms) {
		// The same record's online time grows with the monotonic clock,
		// 2 s per run of the module's sampler (a little slower, as each run
		// is timed from the end of the one before); a new one's is at most
		// the time since it was made, after the host was last seen. Both
		// tests matter: a host forgotten and learned again may already have
		// counted past its old totals.
		auto elapsed = (uint64_t)((now.mono_ms - l.mono_ms) / 1000);
		return elapsed > grown && elapsed - grown > std::max<uint64_t>(6, elapsed / 4);
	}
	if (l.mono_ms >= 0 && now.mono_ms >= 0) {
		// Last seen in another boot: a record no older than this boot was
		// made since.
		if (h.online_timer <= (uint64_t)(now.mono_ms / 1000) + 2)
			return true;
	}
	// A listing older than this boot is not this machine's module, or the
	// host was last seen by a quorvane that kept no monotonic time: the wall
	// clock is all there is.
	std::time_t elapsed = now.wall - l.seen;
	return elapsed > 60 && grown < (uint64_t)elapsed / 2;
}

// For a host not seen before: whether its record was made after the last
// reading, so that all its bytes are new.
bool History::learned_since_last_reading(const Counters &h, const Moment &now) const
{
	if (!last_reading_)
		return false; // a new history: what the hosts have counted is the baseline
	const Moment &l = *last_reading_;
	uint64_t since;
	if (l.mono_ms >= 0 && l.boot == now.boot && now.mono_ms >= l.mono_ms)
		since = (uint64_t)((now.mono_ms - l.mono_ms) / 1000);
	else if (l.mono_ms >= 0 && now.mono_ms >= 0)
		since = (uint64_t)(now.mono_ms / 1000); // another boot: since this one began
	else
		since = (uint64_t)std::max<std::time_t>(0, now.wall - l.wall);
	return h.online_timer <= since + 2;
}

void History::record(const Moment &now, const std::vector<Counters> &hosts)
{
	int64_t hour = local_hour_start(now.wall);
	places_.resize(hosts.size(), last_.end());
	for (size_t i = 0; i < hosts.size(); i++) {
		const Counters &h = hosts[i];
		uint64_t down = 0, up = 0;
		// The host's place in the reading before, else one search of the
		// map: its place serves the insertion.
		auto it = places_[i];
		bool known = it != last_.end() && it->first == h.mac;
		if (!known) {
			it = last_.lower_bound(h.mac);
			known = it != last_.end() && it->first == h.mac;
		}
		if (known) {
			if (new_run(it->second, h, now)) {
				down = h.rx_bytes;
				up = h.tx_bytes;
			} else {
				down = h.rx_bytes - it->second.rx;
				up = h.tx_bytes - it->second.tx;
			}
		} else if (learned_since_last_reading(h, now)) {
			down = h.rx_bytes;
			up = h.tx_bytes;
		}
		// Otherwise the host was counting before the history began: its
		// counters are the baseline.
		if (!known)
			it = last_.emplace_hint(it, h.mac, Last{});
		places_[i] = it;
		// Field by field: the strings are assigned only when they changed,
		// so that a reading allocates nothing for a host already known.
		Last &l = it->second;
		l.rx = h.rx_bytes;
		l.tx = h.tx_bytes;
		l.online = h.online_timer;
		l.seen = now.wall;
		l.mono_ms = now.mono_ms;
		if (l.boot != now.boot)
			l.boot = now.boot;
		if (!h.name.empty() && l.name != h.name)
			l.name = h.name;
		if ((down || up) && now.wall < history_clock_floor) {
			Bytes &b = unplaced_[h.mac];
			b.down += down;
			b.up += up;
		} else if (down || up) {
			std::pair<std::string_view, int64_t> key{h.mac, hour};
			auto p = pending_.lower_bound(key);
			if (p == pending_.end() || p->first.second != hour || p->first.first != h.mac)
				p = pending_.emplace_hint(p, std::pair<std::string, int64_t>{h.mac, hour},
							  Bytes{});
			Bytes &b = p->second;
			b.down += down;
			b.up += up;
			if (!pending_since_)
				pending_since_ = now.wall;
		}
	}
	if (now.wall >= history_clock_floor && !unplaced_.empty()) {
		for (const auto &[mac, u] : unplaced_) {
			Bytes &b = pending_[{mac, hour}];
			b.down += u.down;
			b.up += u.up;
		}
		unplaced_.clear();
		if (!pending_since_)
			pending_since_ = now.wall;
	}
	last_reading_ = now;
	last_changed_ = true;
}

const std::string &History::last_name(const std::string &mac) const
{
	static const std::string none;
	auto it = last_.find(mac);
	return it == last_.end() ? none : it->second.name;
}

Unsaved History::unsaved() const
{
	Unsaved u;
	std::set<std::string> macs;
	for (const auto &[key, b] : pending_) {
		macs.insert(key.first);
		u.down += b.down;
		u.up += b.up;
	}
	for (const auto &[mac, b] : unplaced_) {
		macs.insert(mac);
		u.down += b.down;
		u.up += b.up;
	}
	u.hosts = macs.size();
	u.since = pending_since_;
	return u;
}

// Each host's bytes per hour since the last commit, added to its hours.
void History::write_hours()
{
	Statement add(db_, "INSERT INTO hourly (mac, hour, down, up) VALUES (?1, ?2, ?3, ?4)"
			   " ON CONFLICT (mac, hour) DO UPDATE SET down = down + ?3,"
			   " up = up + ?4");
	for (const auto &[key, b] : pending_)
		add.bind(1, key.first).bind(2, key.second).bind(3, sq(b.down)).bind(4, sq(b.up)).run();
}

// Each host's last counters, less the bytes not booked yet, and the time of
// the last reading: where the next run takes up the count.
void History::write_last()
{
	Statement put(db_, "INSERT OR REPLACE INTO last (mac, rx, tx, online, seen, mono, boot,"
			   " name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
	for (const auto &[mac, l] : last_) {
		Bytes u;
		if (auto it = unplaced_.find(mac); it != unplaced_.end())
			u = it->second;
		put.bind(1, mac).bind(2, sq(l.rx - std::min(l.rx, u.down)))
			.bind(3, sq(l.tx - std::min(l.tx, u.up))).bind(4, sq(l.online))
			.bind(5, (int64_t)l.seen);
		if (l.mono_ms >= 0)
			put.bind(6, l.mono_ms);
		else
			put.bind_null(6);
		put.bind(7, l.boot).bind(8, l.name).run();
	}
	if (last_reading_) {
		Statement st(db_, "INSERT OR REPLACE INTO state (key, value) VALUES (?1, ?2)");
		st.bind(1, std::string("last_reading")).bind(2, (int64_t)last_reading_->wall).run();
		if (last_reading_->mono_ms >= 0) {
			st.bind(1, std::string("last_reading_mono")).bind(2, last_reading_->mono_ms).run();
			st.bind(1, std::string("last_reading_boot")).bind(2, last_reading_->boot).run();
		}
	}
}

// Hours before cut become daily rows (local dates); rows that cannot be
// dated are not bytes anyone moved, and go. Returns the hours folded.
std::vector<History::Folded> History::fold_hours(int64_t cut)
{
	std::vector<Folded> folded;
	Statement old(db_, "SELECT mac, hour, down, up FROM hourly WHERE hour < ?1");
	old.bind(1, cut);
	Statement fold(db_, "INSERT INTO daily (mac, day, down, up) VALUES (?1, ?2, ?3, ?4)"
			    " ON CONFLICT (mac, day) DO UPDATE SET down = down + ?3,"
			    " up = up + ?4");
	while (old.step()) {
		auto hour = old.integer(1, -max_seconds, max_seconds);
		auto down = old.integer(2, 0, max_count), up = old.integer(3, 0, max_count);
		std::optional<std::string> day;
		if (hour)
			day = local_date(*hour);
		if (!day || !down || !up || !is_listed_mac(old.text(0)))
			continue;
		fold.bind(1, old.text(0)).bind(2, *day).bind(3, *down).bind(4, *up).run();
		folded.push_back({*hour, old.text(0), Bytes{(uint64_t)*down, (uint64_t)*up}});
	}
	Statement drop(db_, "DELETE FROM hourly WHERE hour < ?1");
	drop.bind(1, cut).run();
	return folded;
}

// Days past their retention go, and so does a host unseen for all of it.
void History::drop_expired(std::time_t now)
{
	if (auto oldest = local_date(now - (std::time_t)history_daily_days * 86400)) {
		Statement drop_days(db_, "DELETE FROM daily WHERE day < ?1");
		drop_days.bind(1, *oldest).run();
	}
	Statement drop_last(db_, "DELETE FROM last WHERE seen < ?1");
	drop_last.bind(1, now - (int64_t)history_daily_days * 86400).run();
}

// The span's use read at the last commit plus what this one wrote is what
// the file holds now: carried over rather than read again (a scan of every
// hour of the span), unless the span reaches back to hours this commit
// folded into days or days it dropped.
std::optional<History::SpanCache> History::carried_span(int64_t cut)
{
	if (!span_cache_ || span_cache_->commits != commits_)
		return std::nullopt;
	auto cut_day = local_date(cut);
	if (!cut_day || !(*cut_day < span_cache_->first))
		return std::nullopt;
	SpanCache c{span_cache_->first, span_cache_->last, commits_ + 1, {}};
	const auto &use = span_use_sorted(c.first, c.last);
	c.use.reserve(use.size());
	for (const auto &[mac, bytes] : use)
		c.use.emplace_back(std::string(mac), bytes);
	return c;
}

void History::commit(std::time_t now)
{
	int64_t cut = now - now % 3600 - (int64_t)history_hourly_days * 86400;
	// The hours this commit moves into days: taken out of hour_days_ once
	// the transaction holds.
	std::vector<Folded> folded;
	exec("BEGIN IMMEDIATE");
	try {
		write_hours();
		write_last();
		folded = fold_hours(cut);
		drop_expired(now);
		exec("COMMIT");
	} catch (...) {
		sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
		throw;
	}
	for (const auto &[key, b] : pending_)
		add_hour_day(key.second, key.first, b.down, b.up, false);
	for (const Folded &f : folded)
		add_hour_day(f.hour, f.mac, f.bytes.down, f.bytes.up, true);
	places_.clear(); // its places may go
	for (auto it = last_.begin(); it != last_.end();)
		it = it->second.seen < now - (std::time_t)history_daily_days * 86400 ? last_.erase(it)
										    : std::next(it);
	std::optional<SpanCache> carried = carried_span(cut);
	span_now_.clear();
	span_cache_ = std::move(carried);
	pending_.clear();
	pending_since_.reset();
	last_changed_ = false;
	++commits_;
}

void History::add_hour_day(int64_t hour, const std::string &mac, uint64_t down, uint64_t up,
			   bool take)
{
	auto day = local_day(hour);
	if (!day)
		return;
	HourDay key{*day, mac_number(mac), 0, 0};
	auto it = std::lower_bound(hour_days_.begin(), hour_days_.end(), key);
	bool found = it != hour_days_.end() && it->day == key.day && it->mac == key.mac;
	if (!take) {
		if (!found)
			it = hour_days_.insert(it, key);
		it->down += down;
		it->up += up;
		return;
	}
	if (!found)
		return;
	it->down -= std::min(it->down, down);
	it->up -= std::min(it->up, up);
	if (!it->down && !it->up)
		hour_days_.erase(it);
}

std::map<std::string, uint64_t> History::span_use(const std::string &first_day,
						  const std::string &last_day)
{
	std::map<std::string, uint64_t> use;
	for (const auto &[mac, bytes] : span_use_sorted(first_day, last_day))
		use.emplace_hint(use.end(), std::string(mac), bytes);
	return use;
}

const std::vector<std::pair<std::string_view, uint64_t>> &
History::span_use_sorted(const std::string &first_day, const std::string &last_day)
{
	auto in_span = [&](const std::optional<std::string> &d) {
		return d && *d >= first_day && *d <= last_day;
	};
	if (!span_cache_ || span_cache_->first != first_day || span_cache_->last != last_day ||
	    span_cache_->commits != commits_) {
		std::map<std::string, uint64_t> use;
		int y = 0, m = 0, d = 0, y2 = 0, m2 = 0, d2 = 0;
		if (parse_date(first_day, y, m, d) && parse_date(last_day, y2, m2, d2)) {
			int32_t last = day_number(y2, m2, d2);
			for (auto it = first_hour_day(day_number(y, m, d));
			     it != hour_days_.end() && it->day <= last; ++it)
				use[mac_text(it->mac)] += it->down + it->up;
		}
		Statement st(db_, "SELECT mac, day, down, up FROM daily WHERE day >= ?1 AND day <= ?2");
		st.bind(1, first_day).bind(2, last_day);
		while (st.step()) {
			auto down = st.integer(2, 0, max_count), up = st.integer(3, 0, max_count);
			std::string mac = st.text(0), day = st.text(1);
			int yy, mm, dd;
			if (down && up && st.is_text(0) && st.is_text(1) && is_listed_mac(mac) &&
			    parse_date(day, yy, mm, dd))
				use[mac] += (uint64_t)*down + (uint64_t)*up;
		}
		SpanCache c{first_day, last_day, commits_, {}};
		c.use.reserve(use.size());
		for (auto &[mac, bytes] : use)
			c.use.emplace_back(mac, bytes);
		span_cache_ = std::move(c);
	}
	// The committed use and the pending rows are both sorted by MAC: merged
	// in one walk. Pending rows are of a few hours: each hour's date is
	// worked out once.
	std::vector<std::pair<int64_t, bool>> hours;
	auto hour_in_span = [&](int64_t hour) {
		for (const auto &[h, in] : hours)
			if (h == hour)
				return in;
		hours.emplace_back(hour, in_span(local_date(hour)));
		return hours.back().second;
	};
	span_now_.clear();
	span_now_.reserve(span_cache_->use.size());
	auto done = span_cache_->use.begin(), done_end = span_cache_->use.end();
	for (auto p = pending_.begin(); p != pending_.end();) {
		const std::string &mac = p->first.first;
		uint64_t bytes = 0;
		bool any = false;
		for (; p != pending_.end() && p->first.first == mac; ++p)
			if (hour_in_span(p->first.second)) {
				bytes += p->second.down + p->second.up;
				any = true;
			}
		for (; done != done_end && done->first < mac; ++done)
			span_now_.emplace_back(done->first, done->second);
		if (done != done_end && done->first == mac) {
			span_now_.emplace_back(done->first, done->second + bytes);
			++done;
		} else if (any)
			span_now_.emplace_back(mac, bytes);
	}
	for (; done != done_end; ++done)
		span_now_.emplace_back(done->first, done->second);
	return span_now_;
}

std::vector<std::string_view> History::last_names(const std::vector<std::string_view> &macs) const
{
	std::vector<std::string_view> out;
	out.reserve(macs.size());
	auto it = last_.begin();
	for (std::string_view mac : macs) {
		while (it != last_.end() && std::string_view(it->first) < mac)
			++it;
		out.push_back(it != last_.end() && it->first == mac ? std::string_view(it->second.name)
								    : std::string_view());
	}
	return out;
}

std::vector<UsageRow> History::hourly(std::time_t since, const std::string &mac,
				      std::vector<std::string> *skipped, size_t max_rows,
				      std::optional<std::time_t> *later)
{
	std::optional<int64_t> stopped; // the first hour left out by max_rows
	Skips skips;
	// (hour, MAC as a number): cheaper to order than the MAC's text
	std::map<std::pair<int64_t, uint64_t>, Bytes> sum;
	auto add = [&](const std::string &m, std::optional<int64_t> hour, std::optional<int64_t> down,
		       std::optional<int64_t> up, const std::string &what) {
		if (!hour || !down || !up || !is_listed_mac(m)) {
			skips.add("hourly", what);
			return;
		}
		if (*hour < since || (!mac.empty() && m != mac))
			return;
		Bytes &b = sum[{*hour, mac_number(m)}];
		b.down += (uint64_t)*down;
		b.up += (uint64_t)*up;
	};
	{
		// The hours from since on alone, through the index by time, oldest
		// first when bounded: one row a host and hour.
		Statement st(db_, max_rows ? "SELECT mac, hour, down, up FROM hourly WHERE hour >= ?1"
					     " ORDER BY hour"
					   : "SELECT mac, hour, down, up FROM hourly WHERE hour >= ?1");
		st.bind(1, (int64_t)since);
		std::string m;
		size_t read = 0;
		std::optional<int64_t> reading;
		while (st.step()) {
			m = st.text(0);
			auto hour = st.integer(1, -max_seconds, max_seconds);
			auto down = st.integer(2, 0, max_count), up = st.integer(3, 0, max_count);
			if (max_rows && hour && *hour != reading) {
				if (read >= max_rows) {
					stopped = *hour;
					break;
				}
				reading = *hour;
			}
			++read;
			// the text of a row left out only when one is
			add(m, hour, down, up, hour && down && up && is_listed_mac(m) ? m : m + " " + st.text(1));
		}
	}
	for (const auto &[key, b] : pending_)
		if (!stopped || key.second < *stopped)
			add(key.first, key.second, sq(b.down), sq(b.up), key.first);
	// Whole hours that fit the bound, the oldest first; one at least.
	if (max_rows) {
		size_t rows = 0;
		for (auto it = sum.begin(); it != sum.end();) {
			auto end = sum.lower_bound({it->first.first + 1, 0});
			size_t n = (size_t)std::distance(it, end);
			if (rows && rows + n > max_rows) {
				stopped = it->first.first;
				sum.erase(it, sum.end());
				break;
			}
			rows += n;
			it = end;
		}
	}
	if (later)
		*later = stopped ? std::optional<std::time_t>((std::time_t)*stopped) : std::nullopt;
	std::vector<UsageRow> rows;
	rows.reserve(sum.size());
	int64_t named_hour = 0;
	char text[32] = "";
	// each host's MAC text and last name, looked up once
	std::unordered_map<uint64_t, std::pair<std::string, const std::string *>> last_of;
	for (const auto &[key, b] : sum) {
		std::time_t t = (std::time_t)key.first;
		// rows come by hour: each hour's name worked out once
		if (rows.empty() || key.first != named_hour) {
			named_hour = key.first;
			std::tm tm{};
			text[0] = 0;
			if (localtime_r(&t, &tm))
				std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
		}
		auto [named, fresh] = last_of.try_emplace(key.second);
		if (fresh) {
			named->second.first = mac_text(key.second);
			auto it = last_.find(named->second.first);
			named->second.second = it == last_.end() ? nullptr : &it->second.name;
		}
		rows.push_back(UsageRow{named->second.first, text, b.down, b.up,
					named->second.second ? *named->second.second : std::string(), t});
	}
	if (skipped) {
		*skipped = load_warnings_;
		skips.report(*skipped);
	}
	return rows;
}

std::vector<UsageRow> History::usage(UsageBy by, int month_start, const std::string &mac,
				     std::vector<std::string> *skipped)
{
	return usage(by, month_start, mac, UsageRange{}, skipped).rows;
}

UsagePage History::usage(UsageBy by, int month_start, const std::string &mac,
			 const UsageRange &range, std::vector<std::string> *skipped)
{
	Skips skips;
	// Each day's bytes of a host, by the first day of its period (day
	// numbers, the MAC as a number): added up once sorted.
	struct Cell {
		int32_t period;
		uint64_t mac;
		uint64_t down, up;
	};
	std::vector<Cell> cells;
	// The period of a date, worked out once for a run of rows of one date.
	std::string last_date;
	std::optional<int32_t> last_period;
	auto period_of = [&](const std::string &date) -> std::optional<int32_t> {
		if (date != last_date || last_date.empty()) {
			last_date = date;
			last_period.reset();
			int y = 0, mo = 0, d = 0;
			if (parse_date(date, y, mo, d))
				if (auto p = period_start(y, mo, d, by, month_start);
				    p && parse_date(*p, y, mo, d))
					last_period = day_number(y, mo, d);
		}
		return last_period;
	};
	auto in_range = [&](const std::string &date) {
		return (range.from.empty() || date >= range.from) && (range.to.empty() || date <= range.to);
	};

	// The hours, not committed yet and committed (by day, in memory), the
	// newest first: with a bound, up to it and then to the end of the period
	// being read. `stopped` is the newest period not read to its end;
	// `floor` then the first day of the oldest one read, below which the
	// file's days are not needed.
	std::optional<int32_t> stopped;
	std::string floor;
	{
		std::optional<uint64_t> only;
		if (!mac.empty())
			only = mac_number(mac);
		std::map<int64_t, std::optional<std::string>> dates;
		for (const auto &[key, bytes] : pending_) {
			if (!mac.empty() && key.first != mac)
				continue;
			auto dt = dates.find(key.second);
			if (dt == dates.end())
				dt = dates.emplace(key.second, local_date(key.second)).first;
			if (!dt->second || !in_range(*dt->second))
				continue;
			if (auto period = period_of(*dt->second))
				cells.push_back(Cell{*period, mac_number(key.first), bytes.down, bytes.up});
		}
		int y = 0, mo = 0, d = 0;
		auto end = hour_days_.cend();
		if (!range.to.empty() && parse_date(range.to, y, mo, d))
			end = first_hour_day(day_number(y, mo, d) + 1);
		int32_t from_day = INT32_MIN;
		if (!range.from.empty() && parse_date(range.from, y, mo, d))
			from_day = day_number(y, mo, d);
		size_t read = 0;
		std::optional<int32_t> reading, period;
		int32_t day = 0;
		bool dated = false;
		for (auto it = end; it != hour_days_.cbegin();) {
			--it;
			if (it->day < from_day)
				break;
			if (only && it->mac != *only)
				continue;
			if (!dated || it->day != day) {
				dated = true;
				day = it->day;
				period = period_of(day_text(day));
			}
			if (!period)
				continue;
			if (range.max_rows && read >= range.max_rows && period != reading) {
				stopped = *period;
				break;
			}
			reading = period;
			++read;
			cells.push_back(Cell{*period, it->mac, it->down, it->up});
		}
		if (stopped && reading)
			floor = day_text(*reading);
	}
	// The file's days, newest first, from the floor on: with a bound, read
	// up to it and then to the end of the period being read.
	{
		const std::string &from = floor > range.from ? floor : range.from;
		std::string sql = "SELECT mac, day, down, up FROM daily";
		std::vector<std::string> where;
		if (!mac.empty())
			where.push_back("mac = ?3");
		if (!from.empty())
			where.push_back("day >= ?1");
		if (!range.to.empty())
			where.push_back("day <= ?2");
		for (size_t i = 0; i < where.size(); ++i)
			sql += (i ? " AND " : " WHERE ") + where[i];
		if (range.max_rows)
			sql += " ORDER BY day DESC";
		Statement st(db_, sql.c_str());
		if (!from.empty())
			st.bind(1, from);
		if (!range.to.empty())
			st.bind(2, range.to);
		if (!mac.empty())
			st.bind(3, mac);
		size_t read = 0;
		std::optional<int32_t> reading;
		std::string m, date;
		while (st.step()) {
			m = st.text(0);
			date = st.text(1);
			auto down = st.integer(2, 0, max_count), up = st.integer(3, 0, max_count);
			// Text alone: a range compares texts, and any other type
			// compares otherwise.
			std::optional<int32_t> period;
			if (down && up && st.is_text(0) && st.is_text(1) && is_listed_mac(m))
				period = period_of(date);
			if (!period) {
				skips.add("daily", m + " " + date);
				continue;
			}
			if (!in_range(date))
				continue;
			if (range.max_rows && read >= range.max_rows && period != reading) {
				if (!stopped || *period > *stopped)
					stopped = *period;
				break;
			}
			reading = period;
			++read;
			cells.push_back(Cell{*period, mac_number(m), (uint64_t)*down, (uint64_t)*up});
		}
	}
	std::sort(cells.begin(), cells.end(), [](const Cell &a, const Cell &b) {
		return a.period != b.period ? a.period < b.period : a.mac < b.mac;
	});
	size_t n = 0;
	for (const Cell &c : cells) {
		if (n && cells[n - 1].period == c.period && cells[n - 1].mac == c.mac) {
			cells[n - 1].down += c.down;
			cells[n - 1].up += c.up;
		} else {
			cells[n++] = c;
		}
	}
	cells.resize(n);
	// Whole periods only, and no more rows than the bound: the newest
	// first, one at least.
	size_t keep_from = 0;
	if (stopped)
		keep_from = (size_t)(std::upper_bound(cells.begin(), cells.end(), *stopped,
					       [](int32_t p, const Cell &c) { return p < c.period; }) -
				     cells.begin());
	if (range.max_rows) {
		size_t end = cells.size();
		while (end > keep_from) {
			size_t begin = end;
			while (begin > keep_from && cells[begin - 1].period == cells[end - 1].period)
				--begin;
			if (end < cells.size() && cells.size() - begin > range.max_rows) {
				stopped = cells[end - 1].period;
				keep_from = end;
				break;
			}
			end = begin;
		}
	}
	UsagePage page;
	if (stopped && keep_from < cells.size())
		page.earlier = day_text(cells[keep_from].period - 1);
	page.rows.reserve(cells.size() - keep_from);
	std::string period;
	int32_t period_day = 0;
	for (size_t i = keep_from; i < cells.size(); ++i) {
		const Cell &c = cells[i];
		if (period.empty() || c.period != period_day) {
			period_day = c.period;
			period = day_text(c.period);
		}
		std::string m = mac_text(c.mac);
		auto it = last_.find(m);
		page.rows.push_back(UsageRow{std::move(m), period, c.down, c.up,
					     it == last_.end() ? std::string() : it->second.name});
	}
	if (skipped) {
		*skipped = load_warnings_;
		skips.report(*skipped);
	}
	return page;
}

} // namespace serve
