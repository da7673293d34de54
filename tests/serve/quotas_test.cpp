// The quota file: limits and their units, which line applies to a host,
// what is wrong with a bad file and where; billing periods in local time;
// each host's use of the period from the history.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "history.h"
#include "quota_report.h"
#include "quotas.h"
#include "sanitise.h"
#include "usage_report.h"

using serve::Limit;
using serve::Quotas;

namespace {

const std::string A = "02:00:00:00:00:0A", B = "02:00:00:00:00:0B", C = "02:00:00:00:00:0C";

void zone(const char *tz)
{
	setenv("TZ", tz, 1);
	tzset();
}

std::time_t utc(int y, int mo, int d, int h = 0, int mi = 0)
{
	std::tm tm{};
	tm.tm_year = y - 1900;
	tm.tm_mon = mo - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	tm.tm_min = mi;
	return timegm(&tm);
}

std::string error_of(const std::string &text)
{
	try {
		Quotas::parse(text, "q.conf");
	} catch (const serve::QuotaError &e) {
		return e.what();
	}
	return "no error";
}

} // namespace

TEST(QuotaLimits, UnitsAreExactlyTheDocumentedOnes)
{
	const uint64_t max = UINT64_MAX;
	struct Case {
		const char *text;
		std::optional<Limit> want;
	} cases[] = {
		{"0", Limit{0}},
		{"1", Limit{1}},
		{"1k", Limit{1000}},
		{"20M", Limit{20'000'000}},
		{"20G", Limit{20'000'000'000}},
		{"3T", Limit{3'000'000'000'000}},
		{"1KiB", Limit{1024}},
		{"2MiB", Limit{2u << 20}},
		{"50GiB", Limit{50ull << 30}},
		{"1TiB", Limit{1ull << 40}},
		{"18446744073709551615", Limit{max}},
		{"none", Limit{}},
		// Everything else is wrong, however close.
		{"18446744073709551616", std::nullopt},
		{"16777216TiB", std::nullopt},
		{"1K", std::nullopt},
		{"1g", std::nullopt},
		{"1GB", std::nullopt},
		{"1Gi", std::nullopt},
		{"1gib", std::nullopt},
		{"1.5G", std::nullopt},
		{"-1", std::nullopt},
		{"+1", std::nullopt},
		{"0x10", std::nullopt},
		{"G", std::nullopt},
		{"", std::nullopt},
		{"None", std::nullopt},
		{"1 G", std::nullopt},
	};
	for (const Case &c : cases)
		EXPECT_EQ(serve::parse_limit(c.text), c.want) << '"' << c.text << '"';
}

TEST(QuotaFile, TheLineThatApplies)
{
	Quotas q = Quotas::parse("# host   limit per period\n"
				 "\n"
				 "default                100G\n"
				 "aa:bb:cc:dd:ee:01      20G   # the tablet\n"
				 "AA-BB-CC-DD-EE-02      none\n"
				 "laptop-anna            50GiB\n"
				 "  living room tv\t1T\r\n"
				 "a#b                    5k\n"
				 "02:00:00:00:00:0a      1M\n",
				 "q.conf");
	struct Case {
		std::string mac;
		std::optional<std::string> name;
		Limit want;
	} cases[] = {
		{"AA:BB:CC:DD:EE:01", std::nullopt, 20'000'000'000},
		{"AA:BB:CC:DD:EE:01", "laptop-anna", 20'000'000'000}, // the MAC line holds
		{"AA:BB:CC:DD:EE:02", std::nullopt, std::nullopt},    // none beats the default
		{"AA:BB:CC:DD:EE:03", "laptop-anna", 50ull << 30},
		{"AA:BB:CC:DD:EE:03", "Laptop-Anna", 50ull << 30},
		{"AA:BB:CC:DD:EE:04", "living room tv", 1'000'000'000'000},
		{"AA:BB:CC:DD:EE:05", "a#b", 5000},
		{"AA:BB:CC:DD:EE:06", "someone", 100'000'000'000},
		{"AA:BB:CC:DD:EE:07", std::nullopt, 100'000'000'000},
		{A, std::nullopt, 1'000'000},
	};
	for (const Case &c : cases)
		EXPECT_EQ(q.limit(c.mac, c.name), c.want) << c.mac << " " << c.name.value_or("-");
	EXPECT_EQ(q.macs(), (std::vector<std::string>{A, "AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"}));
	EXPECT_EQ(q.unknown_names({"LAPTOP-ANNA", "a#b"}),
		  (std::vector<std::string>{"q.conf:7: no name source knows living room tv yet: its "
					    "quota applies once one does"}));
	// Without a default, a host without a line has no quota.
	EXPECT_EQ(Quotas::parse("x 1\n", "q").limit(A, std::nullopt), Limit{});
}

TEST(QuotaFile, ErrorsSayFileLineAndWhat)
{
	struct Case {
		const char *text;
		const char *want;
	} cases[] = {
		{"default 100G\nphone 20 G\n", "q.conf:2: \"G\" is not a limit"},
		{"# c\n\ndefault 10X\n", "q.conf:3: \"10X\" is not a limit"},
		{"tablet\n", "q.conf:1: a host and a limit are needed"},
		{"default 1G\ndefault 2G\n", "q.conf:2: default has a line already (line 1)"},
		{"aa:bb:cc:dd:ee:01 1G\nAA-BB-CC-DD-EE-01 2G\n",
		 "q.conf:2: AA-BB-CC-DD-EE-01 has a line already (line 1)"},
		{"tv 1G\n\nTV 2G\n", "q.conf:3: TV has a line already (line 1)"},
		{"tv\x1b[2J 1G\n", "q.conf:1: a control character"},
		{"tv 1G#x\n", "q.conf:1: \"1G#x\" is not a limit"},
		{"tv 1G throttle\n", "q.conf:1: throttle needs a rate in bits per second"},
		{"tv 1G throttle 1MB\n", "q.conf:1: \"1MB\" is not a rate"},
		{"tv 1G block at 0%\n", "q.conf:1: \"at\" needs a percentage"},
		{"tv 1G block at 1001%\n", "q.conf:1: \"at\" needs a percentage"},
		{"tv 1G block at\n", "q.conf:1: \"at\" needs a percentage"},
		{"tv 1G block slowly\n", "q.conf:1: \"slowly\" is not an action"},
		{"tv 1G block throttle 1M\n", "q.conf:1: two actions at 100%"},
		{"tv none block\n", "q.conf:1: none is no limit to act at"},
		{"x 1\ndefault block\n", "q.conf:2: a limit is needed before the actions"},
		{"tv throttle 1M\n", "q.conf:1: a limit is needed before the actions"},
		{"tv 1G block 2G\n", "q.conf:1: \"2G\" is not an action"},
		{"tv 1G throttle 1M at 80\n", "q.conf:1: \"at\" needs a percentage"},
	};
	for (const Case &c : cases) {
		std::string e = error_of(c.text);
		EXPECT_EQ(e.rfind(c.want, 0), 0u) << c.text << " got: " << e;
	}
	EXPECT_EQ(error_of(std::string("tv 1G\0\n", 7)), "q.conf:1: a control character");
	// A byte-order mark, as an editor may begin the file with, is not part
	// of the first line's host.
	std::string bom_file = std::filesystem::temp_directory_path() /
			       ("quorvane-bom-" + std::to_string(getpid()) + ".conf");
	std::ofstream(bom_file) << "\xef\xbb\xbf" << "default 1k\n";
	Quotas with_bom = Quotas::load(bom_file);
	std::filesystem::remove(bom_file);
	EXPECT_EQ(with_bom.limit(A, std::nullopt), Limit{1000});
	EXPECT_TRUE(with_bom.unknown_names({}).empty());
	try {
		Quotas::load("/nonexistent/q.conf");
		ADD_FAILURE() << "read a file that does not exist";
	} catch (const serve::QuotaError &e) {
		EXPECT_STREQ(e.what(), "/nonexistent/q.conf: cannot read: No such file or directory");
	}
}

TEST(QuotaActions, RatesAreBitsPerSecond)
{
	struct Case {
		const char *text;
		std::optional<uint64_t> want;
	} cases[] = {
		{"1M", 1'000'000},
		{"500k", 500'000},
		{"1k", 1000},
		{"2G", 2'000'000'000},
		{"10Mbit", 10'000'000},
		{"10Mbit/s", 10'000'000},
		{"18446744073G", 18'446'744'073'000'000'000u},
		// bytes, other units and sizes that are no rate
		{"18446744074G", std::nullopt},
		{"1MB", std::nullopt},
		{"1MiB", std::nullopt},
		{"1m", std::nullopt},
		{"1K", std::nullopt},
		{"1000", std::nullopt},
		{"0k", std::nullopt},
		{"1.5M", std::nullopt},
		{"1Mbps", std::nullopt},
		{"M", std::nullopt},
		{"", std::nullopt},
	};
	for (const Case &c : cases)
		EXPECT_EQ(serve::parse_rate(c.text), c.want) << '"' << c.text << '"';
}

TEST(QuotaActions, WhatEachLineDoes)
{
	using K = serve::Action::Kind;
	using serve::Action;
	Quotas q = Quotas::parse("default           100G  throttle 10M\n"
				 "aa:bb:cc:dd:ee:01 20G   throttle 1M   # the tablet\n"
				 "guest phone       5G    throttle 2M at 80% block\n"
				 "room 101 5G       1G    block at 150% throttle 500k at 50%\n"
				 "kid 1G throttle   1M\n" // a name is the words before the first fit
				 "aa:bb:cc:dd:ee:02 none\n"
				 "printer           0     block\n",
				 "q.conf");
	struct Case {
		std::string mac;
		std::optional<std::string> name;
		Limit limit;
		std::vector<Action> want;
	} cases[] = {
		{A, std::nullopt, 100'000'000'000, {{K::throttle, 10'000'000, 100}}},
		{"AA:BB:CC:DD:EE:01", std::nullopt, 20'000'000'000, {{K::throttle, 1'000'000, 100}}},
		{A, "Guest Phone", 5'000'000'000,
		 {{K::throttle, 2'000'000, 80}, {K::block, 0, 100}}},
		{A, "room 101 5G", 1'000'000'000,
		 {{K::throttle, 500'000, 50}, {K::block, 0, 150}}},
		{A, "kid", 1'000'000'000, {{K::throttle, 1'000'000, 100}}},
		{"AA:BB:CC:DD:EE:02", std::nullopt, std::nullopt, {}},
		{A, "printer", 0, {{K::block, 0, 100}}},
	};
	for (const Case &c : cases) {
		const serve::Rule &r = q.rule(c.mac, c.name);
		EXPECT_EQ(r.limit, c.limit) << c.name.value_or(c.mac);
		EXPECT_EQ(r.actions, c.want) << c.name.value_or(c.mac);
	}
	EXPECT_TRUE(q.acts());
	EXPECT_FALSE(Quotas::parse("default 1G\n", "q").acts());
	EXPECT_EQ(serve::action_text({K::throttle, 1'500'000, 80}), "throttle 1500k at 80%");
	EXPECT_EQ(serve::action_text({K::throttle, 2'000'000'000, 100}), "throttle 2G");
	EXPECT_EQ(serve::action_text({K::block, 0, 100}), "block");
}

TEST(QuotaActions, TheActionDueAtAUse)
{
	using K = serve::Action::Kind;
	serve::Rule two{1000, {{K::throttle, 1'000'000, 80}, {K::block, 0, 100}}};
	serve::Rule zero{0, {{K::block, 0, 100}}};
	serve::Rule huge{UINT64_MAX, {{K::block, 0, 1000}}};
	serve::Rule none{std::nullopt, {}};
	struct Case {
		const serve::Rule *rule;
		uint64_t used;
		std::optional<K> want;
	} cases[] = {
		{&two, 0, std::nullopt},      {&two, 799, std::nullopt}, {&two, 800, K::throttle},
		{&two, 999, K::throttle},     {&two, 1000, K::block},    {&two, UINT64_MAX, K::block},
		{&zero, 0, K::block}, // a quota of 0 cuts a host off from the start
		{&huge, UINT64_MAX, std::nullopt}, // no overflow in the percentage
		{&none, UINT64_MAX, std::nullopt},
	};
	for (const Case &c : cases) {
		const serve::Action *a = c.rule->due(c.used);
		EXPECT_EQ(a ? std::optional<K>(a->kind) : std::nullopt, c.want) << c.used;
	}
}

TEST(QuotaPeriods, LocalMonthsFromTheStartDay)
{
	struct Case {
		const char *tz;
		std::time_t t;
		int start;
		const char *first_day;
		std::time_t begins, ends;
	} cases[] = {
		{"UTC", utc(2026, 3, 15, 12), 1, "2026-03-01", utc(2026, 3, 1), utc(2026, 4, 1)},
		{"UTC", utc(2026, 3, 15, 12), 20, "2026-02-20", utc(2026, 2, 20), utc(2026, 3, 20)},
		{"UTC", utc(2026, 2, 28, 23), 31, "2026-02-28", utc(2026, 2, 28), utc(2026, 3, 31)},
		{"UTC", utc(2026, 2, 27, 23), 31, "2026-01-31", utc(2026, 1, 31), utc(2026, 2, 28)},
		{"UTC", utc(2026, 12, 31, 23), 15, "2026-12-15", utc(2026, 12, 15), utc(2027, 1, 15)},
		// March in Berlin has 31 days less the hour of summer time.
		{"Europe/Berlin", utc(2026, 3, 15), 1, "2026-03-01", utc(2026, 2, 28, 23),
		 utc(2026, 3, 31, 22)},
		// Local midnight of the 1st in +5:45 is 18:15 UTC the day before.
		{"Asia/Kathmandu", utc(2026, 3, 31, 18, 20), 1, "2026-04-01", utc(2026, 3, 31, 18, 15),
		 utc(2026, 4, 30, 18, 15)},
	};
	for (const Case &c : cases) {
		zone(c.tz);
		serve::Period p = serve::period_at(c.t, c.start);
		EXPECT_EQ(p.first_day, c.first_day) << c.tz << " " << c.t;
		EXPECT_EQ(p.start, c.begins) << c.tz << " " << c.first_day;
		EXPECT_EQ(p.end, c.ends) << c.tz << " " << c.first_day;
	}
	zone("UTC");
}

// The period's use is what the history booked to it, its uncommitted
// readings included; a host with a line and no use has 0; the day a host
// is full follows the period's average daily use.
TEST(QuotaUse, FromTheHistory)
{
	zone("UTC");
	std::string db = (std::filesystem::temp_directory_path() /
			  ("quorvane-quota-" + std::to_string(getpid()) + ".db"))
				 .string();
	std::filesystem::remove(db);
	{
		serve::History h(db);
		auto at = [](std::time_t t) { return serve::Moment{t, (int64_t)t * 1000, "b"}; };
		std::time_t t = utc(2026, 2, 28, 12);
		h.record(at(t), {});
		// February's bytes are not March's.
		h.record(at(t + 2), {{A, 5'000'000'000, 0, 0}, {B, 1000, 0, 0}});
		t = utc(2026, 3, 1, 12);
		h.record(at(t), {{A, 6'000'000'000, 0, 86400}, {B, 1000, 0, 86400}});
		h.commit(t);
		// Uncommitted: 2 GB down and 1 GB up on the 5th.
		t = utc(2026, 3, 5, 12);
		h.record(at(t), {{A, 8'000'000'000, 1'000'000'000, 86400 * 5}, {B, 1000, 0, 86400 * 5}});

		Quotas q = Quotas::parse("default none\n02:00:00:00:00:0a 8G\n02:00:00:00:00:0c 1G\n"
					 "printer 0\n",
					 "q");
		std::time_t now = utc(2026, 3, 11);
		serve::Period p = serve::period_at(now, 1);
		auto rows = serve::quota_rows(
			h, q, p, now,
			[](const std::string &mac) { return mac == B ? std::string("printer") : std::string(); },
			{B});
		ASSERT_EQ(rows.size(), 3u);
		EXPECT_EQ(rows[0].mac, A);
		EXPECT_EQ(rows[0].used, 4'000'000'000u);
		EXPECT_EQ(rows[0].quota, Limit{8'000'000'000});
		EXPECT_DOUBLE_EQ(*rows[0].percent(), 50.0);
		// 4 GB in 10 days: the other 4 GB take 10 days more.
		EXPECT_EQ(rows[0].full_on, "2026-03-21");
		EXPECT_EQ(rows[1].mac, B);
		EXPECT_EQ(rows[1].used, 0u);
		EXPECT_EQ(rows[1].quota, Limit{0});
		EXPECT_FALSE(rows[1].at_least(100)) << "no use is not over a quota of 0";
		EXPECT_EQ(rows[2].mac, C);
		EXPECT_EQ(rows[2].used, 0u);
		EXPECT_FALSE(rows[2].full_on);

		// Over: the day the quota was reached.
		Quotas low = Quotas::parse("02:00:00:00:00:0A 1500000000\n", "q");
		auto over = serve::quota_rows(h, low, p, now, [](const std::string &) { return std::string(); }, {});
		ASSERT_EQ(over.size(), 1u);
		EXPECT_TRUE(over[0].at_least(100));
		EXPECT_EQ(over[0].full_on, "2026-03-05");

		std::string m;
		serve::quota_metrics(m, rows, p);
		EXPECT_NE(m.find("quorvane_host_period_bytes{mac=\"02:00:00:00:00:0A\"} 4000000000\n"),
			  std::string::npos) << m;
		EXPECT_NE(m.find("quorvane_host_quota_bytes{mac=\"02:00:00:00:00:0B\"} 0\n"), std::string::npos);
		EXPECT_NE(m.find("quorvane_host_quota_bytes{mac=\"02:00:00:00:00:0C\"} 1000000000\n"),
			  std::string::npos);
		EXPECT_EQ(m.find("quorvane_host_quota_bytes{mac=\"02:00:00:00:00:0A\"} 8000000000\n"),
			  m.find("quorvane_host_quota_bytes{"))
			<< "hosts in MAC order";
		EXPECT_NE(m.find("quorvane_period_start_timestamp_seconds 1772323200\n"), std::string::npos);
		EXPECT_NE(m.find("quorvane_period_end_timestamp_seconds 1775001600\n"), std::string::npos);
	}
	std::filesystem::remove(db);
}

// A commit carries the period's use it had read over, adding what it wrote:
// the figure equals the file's, as a reader that opens it afresh reads it.
TEST(QuotaUse, ACommitCarriesWhatItWrote)
{
	zone("UTC");
	std::string db = (std::filesystem::temp_directory_path() /
			  ("quorvane-carry-" + std::to_string(getpid()) + ".db"))
				 .string();
	std::filesystem::remove(db);
	{
		serve::History h(db);
		auto at = [](std::time_t t) { return serve::Moment{t, (int64_t)t * 1000, "b"}; };
		const std::string first = "2026-03-01", last = "2026-03-31";
		std::time_t t = utc(2026, 3, 10, 8);
		h.record(at(t), {{A, 1000, 100, 600}, {B, 50, 5, 600}});
		h.commit(t);
		for (int k = 1; k <= 3; ++k) {
			auto read = h.span_use(first, last); // read before the commit
			EXPECT_EQ(read[A], 4200u * (uint64_t)(k - 1));
			t += 3600;
			h.record(at(t), {{A, 1000 + 4000 * (uint64_t)k, 100 + 200 * (uint64_t)k, 600 + 3600 * (uint64_t)k},
					 {C, 70 * (uint64_t)k, 7, 600 + 3600 * (uint64_t)k}});
			h.commit(t);
			auto carried = h.span_use(first, last);
			serve::History reader(db, true);
			EXPECT_EQ(carried, reader.span_use(first, last)) << "commit " << k;
			// the first reading is where the counters start from
			EXPECT_EQ(carried[A], 4200u * (uint64_t)k) << "commit " << k;
		}
	}
	std::filesystem::remove(db);
}

// A period's use as the quotas read it (written rows read once per commit,
// uncommitted readings added) is the history's own days added up, in a
// zone whose midnight is not a UTC hour, before and after commits, with
// days folded from hours and hours still kept.
TEST(QuotaUse, SpanIsTheHistorysDaysAddedUp)
{
	zone("Asia/Kathmandu");
	std::string db = (std::filesystem::temp_directory_path() /
			  ("quorvane-span-" + std::to_string(getpid()) + ".db"))
				 .string();
	std::filesystem::remove(db);
	{
		serve::History h(db);
		auto at = [](std::time_t t) { return serve::Moment{t, (int64_t)t * 1000, "b"}; };
		std::time_t t = utc(2026, 1, 20, 6);
		h.record(at(t), {});
		uint64_t rx = 0, online = 0;
		auto check = [&](const char *when) {
			std::map<std::string, uint64_t> want;
			for (const serve::UsageRow &r : h.usage(serve::UsageBy::day))
				if (r.period >= std::string("2026-02-28") && r.period <= "2026-03-02")
					want[r.mac] += r.down + r.up;
			EXPECT_EQ(h.span_use("2026-02-28", "2026-03-02"), want) << when;
		};
		// Every 25 minutes from January 20th to March 4th.
		for (int k = 1; t + 1500 * k < utc(2026, 3, 4); ++k) {
			rx += 1000 + (uint64_t)k;
			online += 1500;
			h.record(at(t + 1500 * k), {{A, rx, rx / 8, online}, {B, 7 * (uint64_t)k, 0, online}});
			if (k % 700 == 0) {
				check("before a commit");
				h.commit(t + 1500 * k);
				check("after a commit");
			}
		}
		check("with readings not committed");
		// Hours past 45 days become days.
		h.commit(utc(2026, 4, 20));
		check("folded into days");
		EXPECT_GT(h.span_use("2026-02-28", "2026-03-02")[A], 0u);
	}
	std::filesystem::remove(db);
	zone("UTC");
}

// usage and usage --quotas pad names by their display width: a wide or
// combining name leaves the MAC column where the header has it.
TEST(UsageTables, NamesOfAnyWidthKeepTheColumns)
{
	const std::vector<std::string> names = {"\xe3\x83\xaa\xe3\x83\x93\xe3\x83\xb3\xe3\x82\xb0TV",
						"cafe\xcc\x81", "\xed\x95\x9c\xea\xb5\xad", "plain"};
	std::vector<serve::UsageRow> usage;
	std::vector<serve::QuotaRow> quota;
	for (size_t i = 0; i < names.size(); ++i) {
		std::string mac = "02:00:00:00:00:0" + std::to_string(i + 1);
		usage.push_back({mac, "2027-01-01", 1000 * i, 10, names[i]});
		serve::QuotaRow q;
		q.mac = mac;
		q.name = names[i];
		q.used = 5000;
		q.quota = 1000;
		quota.push_back(q);
	}
	for (const std::string &table :
	     {serve::usage_table(usage, qv::HostNames{}, false),
	      serve::quota_usage_table(quota, false, 100, std::time_t(1000), 1060)}) {
		std::vector<std::string> lines;
		for (size_t at = 0, eol; (eol = table.find('\n', at)) != std::string::npos; at = eol + 1)
			lines.push_back(table.substr(at, eol - at));
		ASSERT_GE(lines.size(), names.size() + 1) << table;
		size_t mac_at = qv::display_width(lines[0].substr(0, lines[0].find("MAC")));
		for (size_t i = 1; i <= names.size(); ++i) {
			size_t at = lines[i].find("02:00:00:00:00:0");
			ASSERT_NE(at, std::string::npos) << lines[i];
			EXPECT_EQ(qv::display_width(lines[i].substr(0, at)), mac_at) << table;
		}
	}
}
