// The usage history: totals across forgets, module reloads and reboots,
// billing periods, retention, a newer schema, and a writer killed mid-commit.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "history.h"
#include "usage_report.h"

using serve::Counters;
using serve::History;
using serve::UsageBy;
using serve::UsageRow;

namespace {

const std::string A = "02:00:00:00:00:0A", B = "02:00:00:00:00:0B";

// Local dates are taken in UTC here, so that the totals are exact anywhere.
struct Utc {
	Utc()
	{
		setenv("TZ", "UTC", 1);
		tzset();
	}
};

class HistoryTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = std::filesystem::temp_directory_path() /
		      ("quorvane-history-" + std::to_string(getpid()) + "-" +
		       ::testing::UnitTest::GetInstance()->current_test_info()->name());
		std::filesystem::remove_all(dir);
		std::filesystem::create_directories(dir);
		db = (dir / "history.db").string();
	}
	void TearDown() override { std::filesystem::remove_all(dir); }
	Utc utc;
	std::filesystem::path dir;
	std::string db;
};

std::time_t utc_time(int y, int mo, int d, int h, int mi = 0, int s = 0)
{
	std::tm tm{};
	tm.tm_year = y - 1900;
	tm.tm_mon = mo - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	tm.tm_min = mi;
	tm.tm_sec = s;
	return timegm(&tm);
}

// A reading at wall time t in one boot whose monotonic clock keeps pace
// with the wall clock.
serve::Moment at(std::time_t t) { return serve::Moment{t, (int64_t)t * 1000, "boot-1"}; }

using Totals = std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>>;

Totals totals(History &h, UsageBy by, int start = 1)
{
	Totals t;
	for (const UsageRow &r : h.usage(by, start))
		t.emplace_back(r.period, r.mac, r.down, r.up);
	return t;
}

} // namespace

// A forget, a module reload and a reboot while the server was down: each
// starts a new run of the counters and nothing counted before is lost.
TEST_F(HistoryTest, ResetsStartNewRunsAndLoseNothing)
{
	std::time_t t0 = utc_time(2026, 3, 31, 22);
	{
		History h(db);
		h.record(at(t0), {{A, 1000, 100, 100}}); // a new history: the baseline
		h.record(at(t0 + 2), {{A, 3000, 300, 102}});
		h.record(at(t0 + 4), {}); // forgotten
		h.record(at(t0 + 6), {{A, 500, 50, 2}}); // learned again
		std::time_t t4 = utc_time(2026, 4, 1, 0, 0, 6);
		h.record(at(t4), {{A, 1500, 70, 7202}});
		// The module reloaded: every record anew, B learned since.
		h.record(at(t4 + 2), {{A, 0, 0, 0}, {B, 10, 5, 0}});
		h.record(at(t4 + 4), {{A, 400, 40, 2}, {B, 20, 5, 2}});
		// Uncommitted readings count too.
		EXPECT_EQ(totals(h, UsageBy::day), (Totals{{"2026-03-31", A, 2500, 250},
							   {"2026-04-01", A, 1400, 60},
							   {"2026-04-01", B, 20, 5}}));
		h.commit(t4 + 4);
	}
	{
		// The server restarted a day later; the gateway rebooted meanwhile.
		// B's counter is above its old one, but its online time shows a new
		// record: all 5000 bytes are new.
		History h(db);
		std::time_t t7 = utc_time(2026, 4, 2, 0, 0, 10);
		h.record(at(t7), {{A, 100, 10, 60}, {B, 5000, 5, 100}});
		h.commit(t7);
	}
	History h(db, true);
	EXPECT_EQ(totals(h, UsageBy::day), (Totals{{"2026-03-31", A, 2500, 250},
						   {"2026-04-01", A, 1400, 60},
						   {"2026-04-01", B, 20, 5},
						   {"2026-04-02", A, 100, 10},
						   {"2026-04-02", B, 5000, 5}}));
	EXPECT_EQ(totals(h, UsageBy::month), (Totals{{"2026-03-01", A, 2500, 250},
						     {"2026-04-01", A, 1500, 70},
						     {"2026-04-01", B, 5020, 10}}));
	// Billing months from the 2nd: April 1st still belongs to March's.
	EXPECT_EQ(totals(h, UsageBy::month, 2), (Totals{{"2026-03-02", A, 3900, 310},
							{"2026-03-02", B, 20, 5},
							{"2026-04-02", A, 100, 10},
							{"2026-04-02", B, 5000, 5}}));
	auto only_b = h.usage(UsageBy::month, 1, B);
	ASSERT_EQ(only_b.size(), 1u);
	EXPECT_EQ(only_b[0].down, 5020u);
}

// A host already counting when the history begins is a baseline; one learned
// after the history's last reading counts from zero.
TEST_F(HistoryTest, FirstSightOfAHost)
{
	std::time_t t = utc_time(2026, 5, 10, 12);
	History h(db);
	h.record(at(t), {{A, 9000000, 9000, 86400}});
	h.record(at(t + 2), {{A, 9000100, 9010, 86402}, {B, 700, 70, 0}});
	h.record(at(t + 4), {{A, 9000200, 9020, 86404}, {B, 900, 90, 2}});
	EXPECT_EQ(totals(h, UsageBy::day), (Totals{{"2026-05-10", A, 200, 20}, {"2026-05-10", B, 900, 90}}));
}

TEST(HistoryPeriods, MonthStartClampsToShortMonths)
{
	struct Case {
		int y, m, d;
		UsageBy by;
		int start;
		const char *want;
	} cases[] = {
		{2026, 3, 15, UsageBy::day, 31, "2026-03-15"},
		{2026, 3, 15, UsageBy::month, 1, "2026-03-01"},
		{2026, 3, 15, UsageBy::month, 31, "2026-02-28"},
		{2026, 3, 31, UsageBy::month, 31, "2026-03-31"},
		{2026, 2, 28, UsageBy::month, 31, "2026-02-28"},
		{2024, 3, 1, UsageBy::month, 30, "2024-02-29"},
		{2026, 1, 5, UsageBy::month, 10, "2025-12-10"},
		{2026, 1, 10, UsageBy::month, 10, "2026-01-10"},
		{2026, 4, 30, UsageBy::month, 31, "2026-04-30"},
		{2026, 5, 1, UsageBy::month, 31, "2026-04-30"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(serve::period_start(c.y, c.m, c.d, c.by, c.start), c.want)
			<< c.y << "-" << c.m << "-" << c.d << " start " << c.start;
}

// Hours are kept 45 days, then folded into days, which are kept two years.
TEST_F(HistoryTest, RetentionFoldsHoursIntoDaysThenDrops)
{
	std::time_t t = utc_time(2026, 1, 1, 10);
	History h(db);
	h.record(at(t), {{A, 0, 0, 0}});
	h.record(at(t + 3600), {{A, 100, 1, 3600}});
	h.record(at(t + 7200), {{A, 300, 3, 7200}});
	h.commit(t + 7200);
	h.commit(t + 50 * 86400); // the hours are folded into 2026-01-01
	sqlite3 *raw = nullptr;
	ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
	auto count = [&](const char *sql) {
		sqlite3_stmt *st = nullptr;
		sqlite3_prepare_v2(raw, sql, -1, &st, nullptr);
		sqlite3_step(st);
		int n = sqlite3_column_int(st, 0);
		sqlite3_finalize(st);
		return n;
	};
	EXPECT_EQ(count("SELECT count(*) FROM hourly"), 0);
	EXPECT_EQ(count("SELECT count(*) FROM daily"), 1);
	EXPECT_EQ(totals(h, UsageBy::day), (Totals{{"2026-01-01", A, 300, 3}}));
	h.commit(t + 732 * 86400);
	EXPECT_EQ(count("SELECT count(*) FROM daily"), 0);
	EXPECT_TRUE(totals(h, UsageBy::day).empty());
	sqlite3_close(raw);
}

TEST_F(HistoryTest, NewerSchemaIsRefused)
{
	{ History h(db); }
	sqlite3 *raw = nullptr;
	ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
	std::string newer = std::to_string(serve::history_schema + 1);
	ASSERT_EQ(sqlite3_exec(raw, ("PRAGMA user_version=" + newer).c_str(), nullptr, nullptr, nullptr),
		  SQLITE_OK);
	sqlite3_close(raw);
	for (bool read_only : {false, true}) {
		try {
			History h(db, read_only);
			ADD_FAILURE() << "opened a schema-" << newer << " file";
		} catch (const serve::HistoryError &e) {
			EXPECT_NE(std::string(e.what()).find("schema version " + newer +
							     ", newer than this quorvane"),
				  std::string::npos)
				<< e.what();
		}
	}
}

TEST_F(HistoryTest, NotADatabaseIsRefused)
{
	FILE *f = fopen(db.c_str(), "w");
	fputs("mac:  ifname  this is a listing, not a database\n", f);
	fclose(f);
	EXPECT_THROW(History h(db), serve::HistoryError);
	EXPECT_THROW(History h((dir / "absent.db").string(), true), serve::HistoryError);
}

// A writer killed at any moment leaves a file that opens, passes SQLite's
// integrity check and holds every committed reading.
TEST_F(HistoryTest, KilledWriterLeavesAnIntactFile)
{
	std::time_t t = utc_time(2026, 6, 1, 0);
	uint64_t committed_before = 0;
	{
		// A history that has had a reading: hosts learned since count whole.
		History h(db);
		h.record(at(t), {});
		h.commit(t);
	}
	for (int round = 0; round < 6; ++round) {
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(fds[0]);
			History h(db);
			std::vector<Counters> hosts;
			for (int i = 0; i < 64; ++i)
				hosts.push_back({"02:00:00:00:01:" + std::string(1, "0123456789ABCDEF"[i / 16]) +
							 "0123456789ABCDEF"[i % 16],
						 0, 0, 0});
			for (uint64_t n = 1;; ++n) {
				std::time_t now = t + round * 100000 + (std::time_t)n * 60;
				for (auto &c : hosts) {
					c.rx_bytes += 1000;
					c.online_timer = n * 60;
				}
				h.record(at(now), hosts);
				h.commit(now);
				uint64_t done = n;
				if (write(fds[1], &done, sizeof done) != sizeof done)
					_exit(1);
			}
		}
		close(fds[1]);
		uint64_t commits = 0, got = 0;
		while (commits < 3 && read(fds[0], &got, sizeof got) == sizeof got)
			commits = got;
		usleep(1000 * (round * 3 % 7));
		kill(pid, SIGKILL);
		while (read(fds[0], &got, sizeof got) == sizeof got)
			commits = got;
		close(fds[0]);
		int status = 0;
		waitpid(pid, &status, 0);
		ASSERT_TRUE(WIFSIGNALED(status));

		sqlite3 *raw = nullptr;
		ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
		sqlite3_stmt *st = nullptr;
		ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
		ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
		EXPECT_STREQ((const char *)sqlite3_column_text(st, 0), "ok");
		sqlite3_finalize(st);
		sqlite3_close(raw);

		History h(db, true);
		uint64_t total = 0;
		for (const UsageRow &r : h.usage(UsageBy::month))
			total += r.down;
		// Each child's counters start again from zero, a new run, so every
		// committed minute counts 64 x 1000 bytes; a commit the kill cut
		// short is all there or not at all.
		uint64_t lo = committed_before + commits * 64000;
		EXPECT_GE(total, lo) << "round " << round;
		EXPECT_LE(total, lo + 64000) << "round " << round;
		committed_before = total;
	}
}

namespace {

// Each reading moves `step` bytes down and a tenth of that up; the online
// time follows the monotonic clock, 2 s per reading.
struct Feed {
	std::string mac;
	uint64_t rx = 0, tx = 0, online = 0;
	Counters next(uint64_t step, uint64_t seconds = 2)
	{
		rx += step;
		tx += step / 10;
		online += seconds;
		return Counters{mac, rx, tx, online};
	}
};

uint64_t total_down(History &h)
{
	uint64_t n = 0;
	for (const UsageRow &r : h.usage(UsageBy::month))
		n += r.down;
	return n;
}

std::string utc_day(std::time_t t)
{
	std::tm tm{};
	gmtime_r(&t, &tm);
	char buf[16];
	std::strftime(buf, sizeof buf, "%F", &tm);
	return buf;
}

} // namespace

// The wall clock stepped forward (an NTP fix on a gateway without a
// real-time clock), back, and forward again many times, while the
// monotonic clock runs on: every byte is booked once, to the day the wall
// clock showed when it was read.
TEST_F(HistoryTest, WallClockStepsBookEachByteOnce)
{
	std::time_t wall = utc_time(2026, 7, 1, 12);
	int64_t mono = 50'000'000; // ms since boot
	const std::time_t steps[] = {+90,	  +3600 * 5, -86400,   +86400 * 30, -300,
				     +86400 * 2, -61,	     +7200,    -86400 * 3, +65};
	History h(db);
	Feed a{A, 1'000'000, 1000, 3000};
	h.record(serve::Moment{wall, mono, "boot-1"}, {a.next(0)}); // the baseline
	std::map<std::string, uint64_t> want; // UTC day -> bytes down
	uint64_t step = 1000;
	for (std::time_t jump : steps) {
		for (int i = 0; i < 40; ++i) { // 80 s between steps
			wall += 2;
			mono += 2000;
			h.record(serve::Moment{wall, mono, "boot-1"}, {a.next(step)});
			want[utc_day(wall)] += step++;
		}
		wall += jump; // the monotonic clock does not move
	}
	std::map<std::string, uint64_t> got;
	for (const UsageRow &r : h.usage(UsageBy::day))
		got[r.period] += r.down;
	EXPECT_EQ(got, want);
}

// Days and months are local ones in every zone: offsets of half and three
// quarters of an hour, negative ones, and days of 23 and 25 hours. A reading
// every 5 minutes moves one byte; a day holds 12 readings per hour it has.
TEST_F(HistoryTest, LocalDaysAndMonthsInEveryZone)
{
	struct Case {
		const char *tz;
		std::time_t midnight; // the first day's local midnight, in UTC
		std::array<std::pair<const char *, int>, 3> days; // date, hours
	} cases[] = {
		{"Asia/Kolkata", utc_time(2026, 3, 30, 18, 30), {{{"2026-03-31", 24}, {"2026-04-01", 24}, {"2026-04-02", 24}}}},
		{"Asia/Kathmandu", utc_time(2026, 3, 8, 18, 15), {{{"2026-03-09", 24}, {"2026-03-10", 24}, {"2026-03-11", 24}}}},
		{"America/St_Johns", utc_time(2026, 3, 7, 3, 30), {{{"2026-03-07", 24}, {"2026-03-08", 23}, {"2026-03-09", 24}}}},
		{"America/St_Johns", utc_time(2026, 10, 31, 2, 30), {{{"2026-10-31", 24}, {"2026-11-01", 25}, {"2026-11-02", 24}}}},
		{"Australia/Adelaide", utc_time(2026, 4, 3, 13, 30), {{{"2026-04-04", 24}, {"2026-04-05", 25}, {"2026-04-06", 24}}}},
		{"Australia/Adelaide", utc_time(2026, 10, 2, 14, 30), {{{"2026-10-03", 24}, {"2026-10-04", 23}, {"2026-10-05", 24}}}},
		{"Pacific/Chatham", utc_time(2026, 4, 3, 10, 15), {{{"2026-04-04", 24}, {"2026-04-05", 25}, {"2026-04-06", 24}}}},
		{"Pacific/Chatham", utc_time(2026, 9, 25, 11, 15), {{{"2026-09-26", 24}, {"2026-09-27", 23}, {"2026-09-28", 24}}}},
		{"Europe/Berlin", utc_time(2026, 3, 27, 23), {{{"2026-03-28", 24}, {"2026-03-29", 23}, {"2026-03-30", 24}}}},
		{"Europe/Berlin", utc_time(2026, 10, 23, 22), {{{"2026-10-24", 24}, {"2026-10-25", 25}, {"2026-10-26", 24}}}},
	};
	int n = 0;
	for (const Case &c : cases) {
		setenv("TZ", c.tz, 1);
		tzset();
		std::string file = db + std::to_string(n++);
		History h(file);
		Feed a{A};
		h.record(at(c.midnight - 240), {a.next(0)}); // the baseline, the day before
		int readings = 0;
		for (const auto &d : c.days)
			readings += d.second * 12;
		for (int k = 0; k < readings; ++k)
			h.record(at(c.midnight + 60 + 300 * k), {a.next(1, 300)});
		Totals days, months;
		std::map<std::string, uint64_t> month;
		for (const auto &[date, hours] : c.days) {
			days.emplace_back(date, A, hours * 12, 0);
			month[std::string(date).substr(0, 8) + "01"] += hours * 12;
		}
		for (const auto &[first, bytes] : month)
			months.emplace_back(first, A, bytes, 0);
		EXPECT_EQ(totals(h, UsageBy::day), days) << c.tz;
		EXPECT_EQ(totals(h, UsageBy::month), months) << c.tz;
		// The same after the hours are written and folded into days.
		h.commit(c.midnight + 86400 * 3);
		h.commit(c.midnight + 86400 * 60);
		EXPECT_EQ(totals(h, UsageBy::day), days) << c.tz << ", folded";
	}
}

// A host forgotten and learned again while the server was stopped, and
// other changes between two runs of the server: what the first run
// committed stays, and what the host moved since is counted once.
TEST_F(HistoryTest, ChangesWhileStoppedCountOnce)
{
	const std::time_t t = utc_time(2026, 8, 1, 10);
	const int64_t mono = 7'200'000; // 2 h after boot
	struct Case {
		const char *what;
		std::time_t wall_later; // seconds after the last reading
		int64_t mono_at_restart; // ms
		const char *boot;
		Counters seen; // A at the restart
		uint64_t want; // bytes down counted at the restart
	} cases[] = {
		{"still counting", 600, mono + 600'000, "boot-1", {A, 9000, 900, 1600}, 8000},
		{"still counting, clock stepped a day", 86400 + 600, mono + 600'000, "boot-1",
		 {A, 9000, 900, 1600}, 8000},
		{"still counting, clock stepped back", -3000, mono + 600'000, "boot-1",
		 {A, 9000, 900, 1600}, 8000},
		{"relearned, counters below the old", 30, mono + 30'000, "boot-1", {A, 700, 70, 10}, 700},
		{"relearned, counters past the old", 30, mono + 30'000, "boot-1", {A, 5000, 50, 20}, 5000},
		{"relearned long ago, counters past the old", 3 * 3600, mono + 3 * 3'600'000, "boot-1",
		 {A, 90000, 900, 7200 + 1000}, 90000},
		{"gateway rebooted", 900, 300'000, "boot-2", {A, 4000, 400, 290}, 4000},
		{"gateway rebooted, clock still at the epoch", -t + 60, 60'000, "boot-2",
		 {A, 4000, 400, 50}, 4000},
	};
	int n = 0;
	for (const Case &c : cases) {
		std::string file = db + std::to_string(n++);
		{
			History h(file);
			h.record(serve::Moment{t - 2, mono - 2000, "boot-1"}, {{A, 0, 0, 998}});
			h.record(serve::Moment{t, mono, "boot-1"}, {{A, 1000, 100, 1000}});
			h.commit(t);
		}
		History h(file);
		h.record(serve::Moment{t + c.wall_later, c.mono_at_restart, c.boot}, {c.seen});
		// A clock still unset books nothing until a reading with one set.
		h.record(serve::Moment{t + 86400 * 3, c.mono_at_restart + 2000, c.boot}, {c.seen});
		EXPECT_EQ(total_down(h), 1000 + c.want) << c.what;
	}
}

// One writer per file while it lives; readers beside it.
TEST_F(HistoryTest, SecondWriterIsRefused)
{
	auto writer = std::make_unique<History>(db);
	writer->record(at(utc_time(2026, 1, 1, 0)), {});
	writer->commit(utc_time(2026, 1, 1, 0));
	try {
		History second(db);
		ADD_FAILURE() << "a second writer opened the file";
	} catch (const serve::HistoryError &e) {
		EXPECT_NE(std::string(e.what()).find("in use by another quorvane serve"), std::string::npos)
			<< e.what();
	}
	EXPECT_NO_THROW(History reader(db, true));
	writer.reset();
	EXPECT_NO_THROW(History next(db));
}

// A file written by another program or damaged: rows that cannot be real
// are left out with a message; the rest are read and kept.
TEST_F(HistoryTest, RowsThatCannotBeRealAreSkipped)
{
	{ History h(db); }
	sqlite3 *raw = nullptr;
	ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
	const char *rows =
		"INSERT INTO daily VALUES ('02:00:00:00:00:0A', '2026-01-15', 100, 10);"
		"INSERT INTO daily VALUES ('02:00:00:00:00:0A', '2026-13-01', 1, 1);"
		"INSERT INTO daily VALUES ('02:00:00:00:00:0A', '2026-00-10', 1, 1);"
		"INSERT INTO daily VALUES ('02:00:00:00:00:0A', '2026-02-29', 1, 1);"
		"INSERT INTO daily VALUES ('02:00:00:00:00:0A', '2026-01-32', 1, 1);"
		"INSERT INTO daily VALUES ('02:00:00:00:00:0A', '2026-01-00', 1, 1);"
		"INSERT INTO daily VALUES ('02:00:00:00:00:0A', '2026-1-5', 1, 1);"
		"INSERT INTO daily VALUES ('02:00:00:00:00:0A', x'00', 1, 1);"
		"INSERT INTO daily VALUES ('02:00:00:00:00:0A', '2026-01-16', -5, 1);"
		"INSERT INTO daily VALUES ('02:00:00:00:00:0A', '2026-01-17', 'many', 1);"
		"INSERT INTO daily VALUES ('02:00:00:00:00:0A', '2026-01-18', 2.5, 1);"
		"INSERT INTO daily VALUES ('not a mac', '2026-01-19', 1, 1);"
		"INSERT INTO daily VALUES ('02:00:00:00:00:0a', '2026-01-19', 1, 1);"
		"INSERT INTO hourly VALUES ('02:00:00:00:00:0A', 1768478400, 200, 20);" // 2026-01-15 12:00
		"INSERT INTO hourly VALUES ('02:00:00:00:00:0A', 9223372036854775807, 1, 1);"
		"INSERT INTO hourly VALUES ('02:00:00:00:00:0A', -9223372036854775808, 1, 1);"
		"INSERT INTO hourly VALUES ('02:00:00:00:00:0A', 'noon', 1, 1);"
		"INSERT INTO last VALUES ('02:00:00:00:00:0B', 5, 5, 5, -9223372036854775808, NULL, '', '');"
		"INSERT INTO last VALUES ('02:00:00:00:00:0C', -1, 5, 5, 0, NULL, '', '');"
		"INSERT INTO last VALUES ('02:00:00:00:00:0D', 1, 1, 1, 0, -1, '', '');"
		"INSERT INTO last VALUES ('02:00:00:00:00:0A', 1, 1, 1, 1768478400, 10, 'b', "
		"'pc[2Jx');"
		"INSERT INTO state VALUES ('last_reading', 'yesterday');";
	ASSERT_EQ(sqlite3_exec(raw, rows, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
	sqlite3_close(raw);

	for (bool read_only : {true, false}) {
		History h(db, read_only);
		std::vector<std::string> skipped;
		auto got = h.usage(UsageBy::month, 31, {}, &skipped);
		ASSERT_EQ(got.size(), 1u) << (read_only ? "reader" : "writer");
		EXPECT_EQ(got[0].period, "2025-12-31");
		EXPECT_EQ(got[0].down, 300u);
		EXPECT_EQ(got[0].name, "pc\\x1b[2Jx") << "an escape from the file is not printed raw";
		std::string said;
		for (const auto &s : skipped)
			said += s + "\n";
		EXPECT_NE(said.find("skipped 12 daily rows"), std::string::npos) << said;
		EXPECT_NE(said.find("skipped 3 hourly rows"), std::string::npos) << said;
		EXPECT_NE(said.find("skipped 3 last rows"), std::string::npos) << said;
		if (!read_only) {
			// B's damaged row is no row: B is a baseline; A's record is
			// from another boot, a new one.
			std::time_t now = utc_time(2026, 4, 1, 0);
			h.record(at(now), {{"02:00:00:00:00:0B", 10, 10, 10}, {A, 5, 5, 100}});
			h.commit(now);
			EXPECT_EQ(total_down(h), 300u + 5u);
		}
	}
}

// A file of the first schema is brought up to date in place: what it holds
// is kept, and a host still counting is not counted again.
TEST_F(HistoryTest, FirstSchemaIsMigrated)
{
	std::time_t t = utc_time(2026, 2, 10, 8);
	sqlite3 *raw = nullptr;
	ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
	const char *v1 =
		"CREATE TABLE hourly (mac TEXT NOT NULL, hour INTEGER NOT NULL, down INTEGER NOT NULL,"
		" up INTEGER NOT NULL, PRIMARY KEY (mac, hour)) WITHOUT ROWID;"
		"CREATE TABLE daily (mac TEXT NOT NULL, day TEXT NOT NULL, down INTEGER NOT NULL,"
		" up INTEGER NOT NULL, PRIMARY KEY (mac, day)) WITHOUT ROWID;"
		"CREATE TABLE last (mac TEXT PRIMARY KEY, rx INTEGER NOT NULL, tx INTEGER NOT NULL,"
		" online INTEGER NOT NULL, seen INTEGER NOT NULL) WITHOUT ROWID;"
		"CREATE TABLE state (key TEXT PRIMARY KEY, value INTEGER) WITHOUT ROWID;"
		"INSERT INTO hourly VALUES ('02:00:00:00:00:0A', 1770710400, 5000, 500);"
		"INSERT INTO last VALUES ('02:00:00:00:00:0A', 5000, 500, 3600, 1770710400);"
		"INSERT INTO state VALUES ('last_reading', 1770710400);"
		"PRAGMA user_version=1;";
	ASSERT_EQ(sqlite3_exec(raw, v1, nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(raw);
	{
		History reader(db, true); // an older file beside an older server
		EXPECT_EQ(total_down(reader), 5000u);
	}
	{
		History h(db);
		h.record(at(t + 120), {{A, 5300, 530, 3720, "laptop-anna"}});
		h.commit(t + 120);
	}
	History h(db, true);
	EXPECT_EQ(total_down(h), 5300u);
	ASSERT_FALSE(h.usage(UsageBy::day).empty());
	EXPECT_EQ(h.usage(UsageBy::day).back().name, "laptop-anna");
}

// The history keeps the last name each host had; a reading that knows no
// name keeps the one before. Names given to usage now take precedence.
TEST_F(HistoryTest, LastNameIsKept)
{
	std::time_t t = utc_time(2026, 9, 1, 9);
	{
		History h(db);
		h.record(at(t), {});
		h.record(at(t + 2), {{A, 10, 1, 0, "old-name"}, {B, 10, 1, 0}});
		h.record(at(t + 4), {{A, 20, 2, 2, "tablet"}, {B, 20, 2, 2}});
		h.record(at(t + 6), {{A, 30, 3, 4}, {B, 30, 3, 4}});
		h.commit(t + 6);
	}
	History h(db, true);
	auto rows = h.usage(UsageBy::month);
	ASSERT_EQ(rows.size(), 2u);
	qv::HostNames none, given;
	given.add_aliases("02:00:00:00:00:0a kids-tablet\n");
	EXPECT_EQ(serve::usage_name(rows[0], none), "tablet");
	EXPECT_EQ(serve::usage_name(rows[0], given), "kids-tablet");
	EXPECT_EQ(serve::usage_name(rows[1], none), "");
	EXPECT_NE(serve::usage_table(rows, none, true).find("tablet"), std::string::npos);
}

// A gateway without a real-time clock reads its first bytes in 1970, and
// NTP sets the clock later: those bytes are booked when the clock is set,
// not to 1970, where retention would drop them, and a restart before then
// counts them again from the counters written.
TEST_F(HistoryTest, BytesReadBeforeTheClockIsSetWaitForIt)
{
	const std::time_t set = utc_time(2026, 5, 4, 10);
	for (bool restart : {false, true}) {
		std::string file = db + (restart ? "-restart" : "");
		auto h = std::make_unique<History>(file);
		int64_t mono = 30'000; // 30 s after boot
		h->record(serve::Moment{30, mono, "boot-1"}, {});
		h->record(serve::Moment{32, mono + 2000, "boot-1"}, {{A, 700, 70, 0}});
		h->record(serve::Moment{34, mono + 4000, "boot-1"}, {{A, 900, 90, 2}});
		h->commit(34);
		if (restart) {
			h.reset();
			h = std::make_unique<History>(file);
		}
		h->record(serve::Moment{set, mono + 20'000, "boot-1"}, {{A, 1000, 100, 20}});
		h->commit(set);
		EXPECT_EQ(totals(*h, UsageBy::day), (Totals{{"2026-05-04", A, 1000, 100}}))
			<< (restart ? "restarted before the clock was set" : "one run");
	}
}

// A range of days, and the pages a bound cuts it into: each page holds
// whole periods, no more rows than the bound unless one period has more,
// and says where the one before it ends; the pages together are the whole
// of the unbounded answer. Days come from the file's days, its hours (one
// date in both, as a fold leaves it) and readings not yet committed.
TEST_F(HistoryTest, RangesAndPagesAddUpToTheWhole)
{
	const std::string C = "02:00:00:00:00:0C";
	{
		History h(db);
	}
	sqlite3 *raw = nullptr;
	ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
	std::string sql = "BEGIN;";
	for (int k = 0; k < 130; ++k) {
		std::time_t day = utc_time(2025, 10, 1, 12) + (std::time_t)k * 86400;
		char date[16];
		std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&day));
		for (const std::string &m : {A, B, C})
			if (m == A || (m == B && k % 3 == 0) || (m == C && k > 100))
				sql += "INSERT INTO daily VALUES ('" + m + "', '" + date + "', " +
				       std::to_string(1000 + k) + ", " + std::to_string(k) + ");";
	}
	sql += "COMMIT;";
	ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(raw);
	// The last day of the file's days (2026-02-07) has hours too.
	std::time_t t = utc_time(2026, 2, 7, 20);
	History h(db);
	h.record(at(t), {{A, 0, 0, 0}, {C, 0, 0, 0}});
	for (int k = 1; k <= 72; ++k)
		h.record(at(t + k * 3600), {{A, 10u * k, 1u * k, 3600u * k}, {C, 5u * k, 0, 3600u * k}});
	h.commit(t + 72 * 3600);
	h.record(at(t + 80 * 3600), {{A, 2000, 100, 80 * 3600}});

	for (auto by : {UsageBy::day, UsageBy::month})
		for (int start : {1, 31}) {
			auto whole = h.usage(by, start);
			ASSERT_FALSE(whole.empty());
			EXPECT_EQ(h.usage(by, start, {}, serve::UsageRange{}).rows.size(), whole.size());
			for (size_t bound : {1, 2, 5, 7, 100}) {
				SCOPED_TRACE("by " + std::string(by == UsageBy::day ? "day" : "month") +
					     " from day " + std::to_string(start) + ", " +
					     std::to_string(bound) + " rows a page");
				std::vector<UsageRow> joined;
				serve::UsageRange range{{}, {}, bound};
				for (int pages = 0; pages < 1000; ++pages) {
					auto page = h.usage(by, start, {}, range);
					ASSERT_FALSE(page.rows.empty());
					std::set<std::string> periods;
					for (const UsageRow &r : page.rows)
						periods.insert(r.period);
					EXPECT_TRUE(page.rows.size() <= bound || periods.size() == 1)
						<< page.rows.size() << " rows";
					if (!joined.empty()) {
						EXPECT_LT(page.rows.back().period, joined.front().period);
					}
					joined.insert(joined.begin(), page.rows.begin(), page.rows.end());
					if (!page.earlier)
						break;
					EXPECT_LT(*page.earlier, page.rows.front().period);
					range.to = *page.earlier;
				}
				ASSERT_EQ(joined.size(), whole.size());
				for (size_t i = 0; i < whole.size(); ++i)
					EXPECT_EQ(std::tie(joined[i].period, joined[i].mac, joined[i].down, joined[i].up),
						  std::tie(whole[i].period, whole[i].mac, whole[i].down, whole[i].up));
			}
		}

	// A range adds up its days alone, in the period they belong to.
	auto days = h.usage(UsageBy::day, 1);
	for (const std::string &mac : {std::string(), A, C}) {
		std::map<std::pair<std::string, std::string>, uint64_t> want;
		for (const UsageRow &r : days)
			if (r.period >= "2026-01-20" && r.period <= "2026-02-08" && (mac.empty() || r.mac == mac))
				want[{r.period.substr(0, 8) + "01", r.mac}] += r.down;
		std::map<std::pair<std::string, std::string>, uint64_t> got;
		for (const UsageRow &r :
		     h.usage(UsageBy::month, 1, mac, serve::UsageRange{"2026-01-20", "2026-02-08", 0}).rows)
			got[{r.period, r.mac}] += r.down;
		EXPECT_EQ(got, want) << "mac " << mac;
		EXPECT_FALSE(want.empty());
	}
	// The hours' days survive a restart and a fold into the file's days.
	auto before = h.usage(UsageBy::day, 1);
	h.commit(t + 80 * 3600);
	History again(db, true);
	EXPECT_EQ(totals(again, UsageBy::day), totals(h, UsageBy::day));
	h.commit(t + 46 * 86400 + 72 * 3600);
	auto after = h.usage(UsageBy::day, 1);
	ASSERT_EQ(after.size(), before.size());
	for (size_t i = 0; i < after.size(); ++i)
		EXPECT_EQ(std::tie(after[i].period, after[i].mac, after[i].down),
			  std::tie(before[i].period, before[i].mac, before[i].down));
}

namespace {

// The key of TABLE's rows, as its definition in FILE gives it.
std::string primary_key(const std::string &file, const char *table)
{
	sqlite3 *raw = nullptr;
	sqlite3_open(file.c_str(), &raw);
	sqlite3_stmt *st = nullptr;
	std::string sql;
	sqlite3_prepare_v2(raw, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1",
			   -1, &st, nullptr);
	sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
	if (sqlite3_step(st) == SQLITE_ROW)
		sql = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
	sqlite3_finalize(st);
	sqlite3_close(raw);
	size_t at = sql.find("PRIMARY KEY");
	return at == std::string::npos ? sql : sql.substr(at, sql.find(')', at) + 1 - at);
}

std::string host_mac(int i)
{
	char mac[18];
	std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", i >> 8, i & 255);
	return mac;
}

} // namespace

// Rows are keyed by time first, so that a commit's rows (the current hour of
// every host) lie side by side: on a history of 44 days of 64 hosts, one
// commit of all of them adds a few pages to the write-ahead log, where a
// key by host first wrote a page for every host. A file keyed by host
// first is keyed anew, its rows kept.
TEST_F(HistoryTest, CommitWritesFewPagesOnALongHistory)
{
	const int hosts = 64, hours = 44 * 24;
	std::time_t now = utc_time(2026, 6, 15, 10, 30);
	std::time_t hour = now - now % 3600;
	sqlite3 *raw = nullptr;
	ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
	// the layout of an earlier quorvane: by host first
	ASSERT_EQ(sqlite3_exec(raw,
			       "CREATE TABLE hourly (mac TEXT NOT NULL, hour INTEGER NOT NULL, down INTEGER NOT NULL,"
			       " up INTEGER NOT NULL, PRIMARY KEY (mac, hour)) WITHOUT ROWID;"
			       "CREATE TABLE daily (mac TEXT NOT NULL, day TEXT NOT NULL, down INTEGER NOT NULL,"
			       " up INTEGER NOT NULL, PRIMARY KEY (mac, day)) WITHOUT ROWID;"
			       "CREATE TABLE state (key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
			       "CREATE TABLE last (mac TEXT PRIMARY KEY, rx INTEGER NOT NULL, tx INTEGER NOT NULL,"
			       " online INTEGER NOT NULL, seen INTEGER NOT NULL, mono INTEGER, boot TEXT, name TEXT)"
			       " WITHOUT ROWID;"
			       "INSERT INTO daily VALUES ('02:00:00:00:00:01', '2026-04-01', 7, 1);"
			       "PRAGMA user_version=2; BEGIN",
			       nullptr, nullptr, nullptr),
		  SQLITE_OK);
	sqlite3_stmt *add = nullptr;
	sqlite3_prepare_v2(raw, "INSERT INTO hourly VALUES (?1, ?2, 1000, 100)", -1, &add, nullptr);
	for (int i = 1; i <= hosts; i++)
		for (int h = 1; h <= hours; h++) {
			std::string mac = host_mac(i);
			sqlite3_bind_text(add, 1, mac.c_str(), -1, SQLITE_TRANSIENT);
			sqlite3_bind_int64(add, 2, hour - (int64_t)h * 3600);
			sqlite3_step(add);
			sqlite3_reset(add);
		}
	sqlite3_finalize(add);
	ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(raw);

	std::vector<serve::Counters> at0, at1;
	for (int i = 1; i <= hosts; i++) {
		at0.push_back({host_mac(i), 5000, 500, 100});
		at1.push_back({host_mac(i), 9000, 900, 160});
	}
	{
		History h(db); // keyed anew; the log is folded into the file at close
	}
	{
		History h(db);
		h.record(at(now), at0); // the baseline: each host's last counters
		h.commit(now);
		h.record(at(now + 60), at1); // 4000 bytes down for each host
		h.commit(now + 60);
		// a WAL header and at most 24 pages a commit; by host first the
		// second commit alone wrote more than 64
		EXPECT_LE(std::filesystem::file_size(db + "-wal"), 32u + 2 * 24 * (4096u + 24u));
	}
	EXPECT_EQ(primary_key(db, "hourly"), "PRIMARY KEY (hour, mac)");
	EXPECT_EQ(primary_key(db, "daily"), "PRIMARY KEY (day, mac)");
	History h(db, true);
	uint64_t down = 0;
	for (const UsageRow &r : h.usage(UsageBy::month))
		down += r.down;
	// every old row kept, the daily one too, and the 4000 bytes of each host
	EXPECT_EQ(down, (uint64_t)hosts * hours * 1000 + 7 + (uint64_t)hosts * 4000);
}
