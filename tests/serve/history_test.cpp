// The usage history: totals across forgets, module reloads and reboots,
// billing periods, retention, a newer schema, and a writer killed mid-commit.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "history.h"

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
