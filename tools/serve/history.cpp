#include "history.h"

#include <sqlite3.h>

#include <cstdio>
#include <utility>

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
	std::string text(int col)
	{
		auto p = reinterpret_cast<const char *>(sqlite3_column_text(st_, col));
		return p ? p : "";
	}

private:
	sqlite3 *db_;
	sqlite3_stmt *st_ = nullptr;
};

// SQLite stores signed 64-bit integers; byte totals stay far below 2^63.
int64_t sq(uint64_t v) { return (int64_t)v; }

std::string local_date(std::time_t t)
{
	std::tm tm{};
	localtime_r(&t, &tm);
	char buf[40];
	std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
		      tm.tm_mday);
	return buf;
}

int days_in_month(int y, int m)
{
	static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
	return m == 2 && leap ? 29 : days[m - 1];
}

} // namespace

std::string period_start(int y, int m, int d, UsageBy by, int month_start)
{
	char buf[40];
	if (by == UsageBy::month) {
		int s = std::min(month_start, days_in_month(y, m));
		if (d < s) {
			if (--m == 0) {
				m = 12;
				--y;
			}
			s = std::min(month_start, days_in_month(y, m));
		}
		d = s;
	}
	std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
	return buf;
}

History::History(const std::string &path, bool read_only)
{
	int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
	if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
		std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
		sqlite3_close(db_);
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
			load();
			return;
		}
		// WAL: a commit appends to the log and a power cut leaves the last
		// whole transaction; FULL syncs the log at every commit, which is
		// cheap at one commit every few minutes.
		exec("PRAGMA journal_mode=WAL");
		exec("PRAGMA synchronous=FULL");
		exec("BEGIN");
		exec("CREATE TABLE IF NOT EXISTS hourly (mac TEXT NOT NULL, hour INTEGER NOT NULL,"
		     " down INTEGER NOT NULL, up INTEGER NOT NULL, PRIMARY KEY (mac, hour))"
		     " WITHOUT ROWID");
		exec("CREATE TABLE IF NOT EXISTS daily (mac TEXT NOT NULL, day TEXT NOT NULL,"
		     " down INTEGER NOT NULL, up INTEGER NOT NULL, PRIMARY KEY (mac, day))"
		     " WITHOUT ROWID");
		exec("CREATE TABLE IF NOT EXISTS last (mac TEXT PRIMARY KEY, rx INTEGER NOT NULL,"
		     " tx INTEGER NOT NULL, online INTEGER NOT NULL, seen INTEGER NOT NULL)"
		     " WITHOUT ROWID");
		exec("CREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value INTEGER)"
		     " WITHOUT ROWID");
		exec("PRAGMA user_version=1");
		exec("COMMIT");
		load();
	} catch (...) {
		sqlite3_close(db_);
		throw;
	}
}

History::~History() { sqlite3_close(db_); }

void History::exec(const char *sql)
{
	char *err = nullptr;
	if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
		std::string msg = err ? err : sqlite3_errmsg(db_);
		sqlite3_free(err);
		throw HistoryError("history: " + msg);
	}
}

void History::load()
{
	Statement st(db_, "SELECT mac, rx, tx, online, seen FROM last");
	while (st.step())
		last_[st.text(0)] = Last{(uint64_t)st.i64(1), (uint64_t)st.i64(2),
					 (uint64_t)st.i64(3), (std::time_t)st.i64(4)};
	Statement rd(db_, "SELECT value FROM state WHERE key = 'last_reading'");
	if (rd.step())
		last_reading_ = (std::time_t)rd.i64(0);
}

void History::record(std::time_t now, const std::vector<Counters> &hosts)
{
	int64_t hour = now - now % 3600;
	for (const Counters &h : hosts) {
		uint64_t down = 0, up = 0;
		auto it = last_.find(h.mac);
		if (it != last_.end()) {
			const Last &l = it->second;
			std::time_t elapsed = now - l.seen;
			// The same record's online time grows with the clock; a new one's
			// is at most the time since the last reading. Both tests matter:
			// a host forgotten and learned again may already have counted
			// past its old totals.
			bool same_run = h.rx_bytes >= l.rx && h.tx_bytes >= l.tx &&
					h.online_timer >= l.online &&
					!(elapsed > 60 && h.online_timer < l.online + elapsed / 2);
			if (same_run) {
				down = h.rx_bytes - l.rx;
				up = h.tx_bytes - l.tx;
			} else {
				// A new run of the record: it began from zero.
				down = h.rx_bytes;
				up = h.tx_bytes;
			}
		} else if (last_reading_ &&
			   h.online_timer <= (uint64_t)std::max<std::time_t>(0, now - *last_reading_) + 2) {
			// Learned since the last reading: all its bytes are new.
			down = h.rx_bytes;
			up = h.tx_bytes;
		}
		// Otherwise the host was counting before the history began: its
		// counters are the baseline.
		last_[h.mac] = Last{h.rx_bytes, h.tx_bytes, h.online_timer, now};
		if (down || up) {
			Bytes &b = pending_[{h.mac, hour}];
			b.down += down;
			b.up += up;
		}
	}
	last_reading_ = now;
	last_changed_ = true;
}

void History::commit(std::time_t now)
{
	exec("BEGIN IMMEDIATE");
	try {
		Statement add(db_, "INSERT INTO hourly (mac, hour, down, up) VALUES (?1, ?2, ?3, ?4)"
				   " ON CONFLICT (mac, hour) DO UPDATE SET down = down + ?3,"
				   " up = up + ?4");
		for (const auto &[key, b] : pending_)
			add.bind(1, key.first).bind(2, key.second).bind(3, sq(b.down)).bind(4, sq(b.up)).run();

		Statement put(db_, "INSERT OR REPLACE INTO last (mac, rx, tx, online, seen)"
				   " VALUES (?1, ?2, ?3, ?4, ?5)");
		for (const auto &[mac, l] : last_)
			put.bind(1, mac).bind(2, sq(l.rx)).bind(3, sq(l.tx)).bind(4, sq(l.online))
				.bind(5, (int64_t)l.seen)
				.run();
		if (last_reading_) {
			Statement st(db_, "INSERT OR REPLACE INTO state (key, value)"
					  " VALUES ('last_reading', ?1)");
			st.bind(1, (int64_t)*last_reading_).run();
		}

		// Hours past their retention become daily rows (local dates).
		int64_t cut = now - now % 3600 - (int64_t)history_hourly_days * 86400;
		{
			Statement old(db_, "SELECT mac, hour, down, up FROM hourly WHERE hour < ?1");
			old.bind(1, cut);
			Statement fold(db_, "INSERT INTO daily (mac, day, down, up) VALUES (?1, ?2, ?3, ?4)"
					    " ON CONFLICT (mac, day) DO UPDATE SET down = down + ?3,"
					    " up = up + ?4");
			while (old.step())
				fold.bind(1, old.text(0)).bind(2, local_date(old.i64(1)))
					.bind(3, old.i64(2)).bind(4, old.i64(3)).run();
		}
		Statement drop(db_, "DELETE FROM hourly WHERE hour < ?1");
		drop.bind(1, cut).run();
		Statement drop_days(db_, "DELETE FROM daily WHERE day < ?1");
		drop_days.bind(1, local_date(now - (std::time_t)history_daily_days * 86400)).run();
		// A host unseen for the whole retention is forgotten here too.
		Statement drop_last(db_, "DELETE FROM last WHERE seen < ?1");
		drop_last.bind(1, now - (int64_t)history_daily_days * 86400).run();
		exec("COMMIT");
	} catch (...) {
		sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
		throw;
	}
	for (auto it = last_.begin(); it != last_.end();)
		it = it->second.seen < now - (std::time_t)history_daily_days * 86400 ? last_.erase(it)
										    : std::next(it);
	pending_.clear();
	last_changed_ = false;
}

std::vector<UsageRow> History::usage(UsageBy by, int month_start, const std::string &mac)
{
	// (period, mac) -> bytes
	std::map<std::pair<std::string, std::string>, Bytes> sum;
	auto add = [&](const std::string &m, const std::string &date, uint64_t down, uint64_t up) {
		if (!mac.empty() && m != mac)
			return;
		int y = 0, mo = 0, d = 0;
		if (std::sscanf(date.c_str(), "%d-%d-%d", &y, &mo, &d) != 3)
			return;
		Bytes &b = sum[{period_start(y, mo, d, by, month_start), m}];
		b.down += down;
		b.up += up;
	};
	{
		Statement st(db_, "SELECT mac, day, down, up FROM daily");
		while (st.step())
			add(st.text(0), st.text(1), st.i64(2), st.i64(3));
	}
	// One date per hour row: the local date of the hour's start, worked out
	// once per hour rather than once per host and hour.
	std::map<int64_t, std::string> dates;
	auto date_of = [&](int64_t hour) -> const std::string & {
		auto it = dates.find(hour);
		if (it == dates.end())
			it = dates.emplace(hour, local_date(hour)).first;
		return it->second;
	};
	{
		Statement st(db_, "SELECT mac, hour, down, up FROM hourly");
		while (st.step())
			add(st.text(0), date_of(st.i64(1)), st.i64(2), st.i64(3));
	}
	for (const auto &[key, b] : pending_)
		add(key.first, date_of(key.second), b.down, b.up);

	std::vector<UsageRow> rows;
	for (const auto &[key, b] : sum)
		rows.push_back(UsageRow{key.second, key.first, b.down, b.up});
	return rows;
}

} // namespace serve
