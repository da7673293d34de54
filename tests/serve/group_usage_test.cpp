// Usage by group and by hour on a real history file: a group's row is its
// members' rows added up to the byte, in days, months and hours, its
// members found by MAC, by the name files' name and by the last name the
// server saw; the hours are local hours, also where the offset is not whole
// hours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "groups.h"
#include "history.h"
#include "names.h"
#include "usage_report.h"

using serve::Counters;
using serve::History;
using serve::UsageBy;
using serve::UsageRow;

namespace {

const std::string LAPTOP = "AC:DE:48:00:11:22", PHONE1 = "DA:A1:19:00:00:01",
		  PHONE2 = "DA:A1:19:00:00:02", CONSOLE = "00:1A:2B:3C:4D:5E",
		  OTHER = "3E:00:00:00:00:07";

class GroupUsage : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = std::filesystem::temp_directory_path() /
		      ("quorvane-group-usage-" + std::to_string(getpid()) + "-" +
		       ::testing::UnitTest::GetInstance()->current_test_info()->name());
		std::filesystem::remove_all(dir);
		std::filesystem::create_directories(dir);
		db = (dir / "history.db").string();
	}
	void TearDown() override
	{
		std::filesystem::remove_all(dir);
		unsetenv("TZ");
		tzset();
	}
	std::filesystem::path dir;
	std::string db;
};

void zone(const char *tz)
{
	setenv("TZ", tz, 1);
	tzset();
}

serve::Moment at(std::time_t t) { return serve::Moment{t, (int64_t)t * 1000, "boot-1"}; }

// Three days of readings every 10 minutes, each host moving a different,
// uneven amount; the phone's second MAC appears on the second day, named by
// the server's last reading only. Half of it committed.
void fill(History &h, std::time_t start)
{
	struct Host {
		std::string mac, name;
		uint64_t rx = 0, tx = 0, online = 0;
	} hosts[] = {{LAPTOP, ""}, {PHONE1, "anna-phone"}, {PHONE2, "anna-phone"},
		     {CONSOLE, ""}, {OTHER, ""}};
	const int readings = 3 * 24 * 6;
	for (int k = 0; k <= readings; k++) {
		std::vector<Counters> c;
		for (size_t i = 0; i < std::size(hosts); i++) {
			Host &x = hosts[i];
			if (x.mac == PHONE2 && k < readings / 3)
				continue;
			x.rx += (k * 7919 + i * 104729) % 100003;
			x.tx += (k * 31 + i * 17) % 1009;
			x.online += 600;
			c.push_back(Counters{x.mac, x.rx, x.tx, x.online, x.name});
		}
		h.record(at(start + 600 * k), c);
		if (k == readings / 2)
			h.commit(start + 600 * k);
	}
}

// The groups' rows against the host rows they stand for.
void expect_sums(const std::vector<UsageRow> &rows, const std::vector<serve::GroupUsageRow> &groups,
		 const qv::Groups &g, const qv::HostNames &names)
{
	std::map<std::pair<std::string, std::string>, std::pair<uint64_t, uint64_t>> want, got;
	uint64_t all = 0, all_grouped = 0;
	for (const UsageRow &r : rows) {
		std::string name = serve::usage_name(r, names);
		auto i = g.group_of(r.mac, name.empty() ? std::nullopt : std::optional(name));
		auto &w = want[{r.period, i ? g.groups()[*i].name : "-"}];
		w.first += r.down;
		w.second += r.up;
		all += r.down + r.up;
	}
	size_t members = 0;
	for (const serve::GroupUsageRow &r : groups) {
		auto &x = got[{r.period, r.group.value_or("-")}];
		EXPECT_EQ(x.first + x.second, 0u) << "a period and group twice: " << r.period;
		x = {r.down, r.up};
		all_grouped += r.down + r.up;
		members += r.members.size();
	}
	EXPECT_EQ(got, want);
	EXPECT_EQ(all_grouped, all);
	EXPECT_EQ(members, rows.size());
}

TEST_F(GroupUsage, AGroupIsItsMembersToTheByte)
{
	zone("Europe/Berlin");
	History h(db);
	fill(h, 1767222000); // 2026-01-01 00:00 in Berlin
	// the laptop by MAC, the phone by the name the server last saw, the
	// console by the name a name file gives it
	auto g = qv::Groups::parse("anna " + LAPTOP + " Anna-Phone\nkids console tablet\n", "g");
	qv::HostNames names;
	names.add_aliases(CONSOLE + " console\n");
	for (UsageBy by : {UsageBy::day, UsageBy::month}) {
		auto rows = h.usage(by);
		auto grouped = serve::group_usage(rows, g, names);
		expect_sums(rows, grouped, g, names);
		ASSERT_FALSE(grouped.empty());
		// the first period: anna (3 MACs once the second phone's came),
		// kids, then the one host in no group
		EXPECT_EQ(grouped[0].group, "anna");
		EXPECT_EQ(grouped[1].group, "kids");
		EXPECT_EQ(grouped[2].group, std::nullopt);
		EXPECT_EQ(grouped[2].members, std::vector<std::string>{OTHER});
	}
	auto month = serve::group_usage(h.usage(UsageBy::month), g, names);
	EXPECT_EQ(month[0].members, (std::vector<std::string>{LAPTOP, PHONE1, PHONE2}));
	auto hours = h.hourly(0);
	// 4 hosts in 72 hours and the last reading's, the second phone's from
	// the 25th hour on
	EXPECT_EQ(hours.size(), 4u * 73 + 49);
	expect_sums(hours, serve::group_usage(hours, g, names), g, names);
	// the hours add up to the days
	uint64_t by_hour = 0, by_day = 0;
	for (const UsageRow &r : hours)
		by_hour += r.down + r.up;
	for (const UsageRow &r : h.usage(UsageBy::day))
		by_day += r.down + r.up;
	EXPECT_EQ(by_hour, by_day);
}

TEST_F(GroupUsage, HoursAreLocalAndStartWhereAsked)
{
	// India: local hours begin at half past the UTC hour
	zone("Asia/Kolkata");
	History h(db);
	std::time_t midnight = 1767205800; // 2026-01-01 00:00 in Kolkata
	fill(h, midnight);
	auto rows = h.hourly(midnight + 36 * 3600, LAPTOP);
	ASSERT_FALSE(rows.empty());
	EXPECT_EQ(rows.front().hour, midnight + 36 * 3600);
	EXPECT_EQ(rows.front().period, "2026-01-02 12:00");
	EXPECT_EQ(rows.back().period, "2026-01-04 00:00");
	for (size_t i = 1; i < rows.size(); i++) {
		EXPECT_EQ(rows[i].hour - rows[i - 1].hour, 3600);
		EXPECT_EQ(rows[i].mac, LAPTOP);
	}
	// what the hours hold is what the days hold, for that host
	uint64_t hours = 0, days = 0;
	for (const UsageRow &r : h.hourly(0, LAPTOP))
		hours += r.down;
	for (const UsageRow &r : h.usage(UsageBy::day, 1, LAPTOP))
		days += r.down;
	EXPECT_EQ(hours, days);
	// the JSON names the hour's start
	auto json = serve::usage_json(rows, qv::HostNames{}, -1, true);
	EXPECT_NE(json.find("\"period\":\"2026-01-02 12:00\",\"hour\":" +
			    std::to_string(midnight + 36 * 3600) + ",\"mac\""),
		  std::string::npos)
		<< json.substr(0, 200);
}

} // namespace
