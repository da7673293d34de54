// The history file's rows as another program or a damaged disk may leave
// them: any value of any SQLite type in any column of any table, under
// either schema. Opening the file, reading usage by day and by month,
// recording a reading and committing must never misbehave (the sanitizers
// watch), and every row reported must be one that can be real.
//
// Input: lines. "v N" sets the schema version (1 or 2, else as given);
// "hourly", "daily", "last" or "state" followed by '|'-separated values
// inserts a row. A value is "i:N" (integer), "r:X" (real), "x:HEX" (blob),
// "null", or text. A line "now N M" sets the reading's wall time and
// monotonic milliseconds.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "history.h"

namespace {

const char *const v1_tables =
	"CREATE TABLE hourly (mac TEXT NOT NULL, hour INTEGER NOT NULL, down INTEGER NOT NULL,"
	" up INTEGER NOT NULL, PRIMARY KEY (mac, hour)) WITHOUT ROWID;"
	"CREATE TABLE daily (mac TEXT NOT NULL, day TEXT NOT NULL, down INTEGER NOT NULL,"
	" up INTEGER NOT NULL, PRIMARY KEY (mac, day)) WITHOUT ROWID;"
	"CREATE TABLE state (key TEXT PRIMARY KEY, value INTEGER) WITHOUT ROWID;"
	"CREATE TABLE last (mac TEXT PRIMARY KEY, rx INTEGER NOT NULL, tx INTEGER NOT NULL,"
	" online INTEGER NOT NULL, seen INTEGER NOT NULL) WITHOUT ROWID;";
const char *const v2_last =
	"CREATE TABLE last (mac TEXT PRIMARY KEY, rx INTEGER NOT NULL, tx INTEGER NOT NULL,"
	" online INTEGER NOT NULL, seen INTEGER NOT NULL, mono INTEGER, boot TEXT, name TEXT)"
	" WITHOUT ROWID;";

std::vector<std::string_view> split(std::string_view s, char sep)
{
	std::vector<std::string_view> out;
	for (;;) {
		size_t i = s.find(sep);
		out.push_back(s.substr(0, i));
		if (i == std::string_view::npos)
			return out;
		s.remove_prefix(i + 1);
	}
}

void bind(sqlite3_stmt *st, int i, std::string_view v)
{
	std::string s(v);
	if (s.rfind("i:", 0) == 0)
		sqlite3_bind_int64(st, i, std::strtoll(s.c_str() + 2, nullptr, 10));
	else if (s.rfind("r:", 0) == 0)
		sqlite3_bind_double(st, i, std::strtod(s.c_str() + 2, nullptr));
	else if (s.rfind("x:", 0) == 0) {
		std::string bytes;
		for (size_t k = 2; k + 1 < s.size(); k += 2)
			bytes += (char)std::strtol(s.substr(k, 2).c_str(), nullptr, 16);
		sqlite3_bind_blob(st, i, bytes.data(), (int)bytes.size(), SQLITE_TRANSIENT);
	} else if (s == "null")
		sqlite3_bind_null(st, i);
	else
		sqlite3_bind_text(st, i, s.data(), (int)s.size(), SQLITE_TRANSIENT);
}

std::string path()
{
	// tmpfs where there is one: a commit syncs the file.
	const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
	return std::string(dir) + "/fuzz-history-" + std::to_string(getpid()) + ".db";
}

bool real_date(const std::string &d)
{
	int y, m, day;
	return std::sscanf(d.c_str(), "%4d-%2d-%2d", &y, &m, &day) == 3 && m >= 1 && m <= 12 &&
	       day >= 1 && day <= 31;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::string file = path();
	static bool tz = (setenv("TZ", "Asia/Kathmandu", 1), tzset(), true);
	(void)tz;
	for (const char *suffix : {"", "-wal", "-shm"})
		unlink((file + suffix).c_str());

	std::string_view text(reinterpret_cast<const char *>(data), size);
	auto lines = split(text, '\n');
	int version = 2;
	serve::Moment now{1767225600, 5000, "fuzz"};
	for (auto line : lines) {
		if (line.rfind("v ", 0) == 0)
			version = std::atoi(std::string(line.substr(2)).c_str());
		else if (line.rfind("now ", 0) == 0) {
			auto f = split(line.substr(4), ' ');
			now.wall = std::strtoll(std::string(f[0]).c_str(), nullptr, 10) % (int64_t(1) << 36);
			if (f.size() > 1)
				now.mono_ms = std::strtoll(std::string(f[1]).c_str(), nullptr, 10) &
					      ((int64_t(1) << 50) - 1);
		}
	}
	sqlite3 *db = nullptr;
	if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
		sqlite3_close(db);
		return 0;
	}
	sqlite3_exec(db, v1_tables, nullptr, nullptr, nullptr);
	if (version != 1) {
		sqlite3_exec(db, "DROP TABLE last", nullptr, nullptr, nullptr);
		sqlite3_exec(db, v2_last, nullptr, nullptr, nullptr);
	}
	sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(version)).c_str(), nullptr,
		     nullptr, nullptr);
	sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
	for (auto line : lines) {
		auto f = split(line, '|');
		std::string table(f[0]);
		if (table != "hourly" && table != "daily" && table != "last" && table != "state")
			continue;
		std::string sql = "INSERT OR IGNORE INTO " + table + " VALUES (";
		for (size_t i = 1; i < f.size(); ++i)
			sql += i > 1 ? ", ?" : "?";
		sql += ")";
		sqlite3_stmt *st = nullptr;
		if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
			for (size_t i = 1; i < f.size(); ++i)
				bind(st, (int)i, f[i]);
			sqlite3_step(st);
		}
		sqlite3_finalize(st);
	}
	sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
	sqlite3_close(db);

	for (bool read_only : {true, false}) {
		try {
			serve::History h(file, read_only);
			std::vector<std::string> skipped;
			for (auto by : {serve::UsageBy::day, serve::UsageBy::month}) {
				auto whole = h.usage(by, 31, {}, &skipped);
				for (const serve::UsageRow &r : whole)
					if (!real_date(r.period) || r.mac.size() != 17)
						std::abort();
				// Pages of at most 2 rows (or one period) that add up to
				// the whole, newest first.
				std::vector<serve::UsageRow> joined;
				serve::UsageRange range{{}, {}, 2};
				for (size_t pages = 0;; ++pages) {
					auto page = h.usage(by, 31, {}, range);
					if (pages > whole.size() || (page.rows.empty() && page.earlier))
						std::abort();
					if (page.rows.size() > 2 && page.rows.front().period != page.rows.back().period)
						std::abort();
					if (!joined.empty() && !page.rows.empty() &&
					    !(page.rows.back().period < joined.front().period))
						std::abort();
					joined.insert(joined.begin(), page.rows.begin(), page.rows.end());
					if (!page.earlier)
						break;
					if (!real_date(*page.earlier) || !(*page.earlier < page.rows.front().period))
						std::abort();
					range.to = *page.earlier;
				}
				if (joined.size() != whole.size())
					std::abort();
				for (size_t i = 0; i < whole.size(); ++i)
					if (joined[i].period != whole[i].period || joined[i].mac != whole[i].mac ||
					    joined[i].down != whole[i].down || joined[i].up != whole[i].up)
						std::abort();
			}
			if (read_only)
				continue;
			h.record(now, {{"02:00:00:00:00:0A", 100, 10, 20, "a"}, {"02:00:00:00:00:0B", 5, 5, 5}});
			h.commit(now.wall);
			h.usage(serve::UsageBy::month, 1);
		} catch (const serve::HistoryError &) {
			// A file refused as a whole, with a message, is a right answer.
		}
	}
	return 0;
}
