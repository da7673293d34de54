// Groups in quorvane serve, in process: /api/groups, the group and private
// fields of /api/hosts, the group counters of /metrics (which never go back,
// whoever leaves the table or moves), /api/usage by group and by hour, and
// a groups file read again that is wrong.
#include <gtest/gtest.h>

#include <cinttypes>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "listing.h"
#include "service.h"

namespace {

const std::string A1 = "AC:DE:48:00:00:01", A2 = "DA:A1:19:00:00:02", K = "00:1A:2B:00:00:03",
		  X = "3E:00:00:00:00:04";

using Query = std::map<std::string, std::string>;

struct Row {
	std::string mac;
	uint64_t rx, tx;
};

std::string listing(const std::vector<Row> &rows)
{
	std::string s(qv::listing_header);
	for (const Row &r : rows) {
		char line[200];
		std::snprintf(line, sizeof line,
			      "%s  br-lan  0  1  60  0  %" PRIu64 "  %" PRIu64 "  100  10  100  10  \n",
			      r.mac.c_str(), r.rx, r.tx);
		s += line;
	}
	return s;
}

class GroupsService : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = std::filesystem::temp_directory_path() /
		      ("quorvane-groups-service-" + std::to_string(getpid()));
		std::filesystem::remove_all(dir);
		std::filesystem::create_directories(dir);
		std::ofstream(dir / "empty");
		// the phone's private MAC is named by its lease
		std::ofstream(dir / "leases") << "1766600000 da:a1:19:00:00:02 192.168.1.2 anna-phone *\n";
		std::ofstream(dir / "groups") << "anna " << A1 << " anna-phone\nkids " << K
					      << "\nnobody-yet tablet\n";
		qv::Sources src;
		src.proc = (dir / "quorvane").string();
		src.arp = src.ethers = src.aliases = (dir / "empty").string();
		src.leases = {(dir / "leases").string()};
		history = std::make_unique<serve::History>(":memory:");
		service = std::make_unique<serve::Service>(src, history.get());
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	void take(const std::vector<Row> &rows)
	{
		std::ofstream(dir / "quorvane") << listing(rows);
		service->tick();
	}
	nlohmann::json get(const std::string &path, Query q = {}, int status = 200)
	{
		auto r = service->handle({path, std::move(q)});
		EXPECT_EQ(r.status, status) << path << ": " << r.body;
		return nlohmann::json::parse(r.body);
	}
	std::string metrics() { return *service->handle({"/metrics", {}}).shared_body; }
	std::map<std::string, nlohmann::json> groups()
	{
		std::map<std::string, nlohmann::json> by;
		auto all = get("/api/groups");
		for (const auto &g : all["groups"])
			by[g["group"]] = g;
		return by;
	}

	std::filesystem::path dir;
	std::unique_ptr<serve::History> history;
	std::unique_ptr<serve::Service> service;
};

TEST_F(GroupsService, GroupsHostsAndCountersThatNeverGoBack)
{
	take({{A1, 1000, 100}, {A2, 500, 50}, {K, 70, 7}, {X, 9, 1}});
	std::string e;
	ASSERT_TRUE(service->load_groups((dir / "groups").string(), e)) << e;
	take({{A1, 1000, 100}, {A2, 500, 50}, {K, 70, 7}, {X, 9, 1}});
	auto g = groups();
	ASSERT_EQ(g.size(), 3u);
	EXPECT_EQ(g["anna"]["members"], nlohmann::json({A1, A2}));
	EXPECT_EQ(g["anna"]["rx_bytes"], 1500);
	EXPECT_EQ(g["anna"]["tx_rate"], 20);
	EXPECT_EQ(g["anna"]["download_bytes_total"], 1500);
	EXPECT_EQ(g["kids"]["upload_bytes_total"], 7);
	EXPECT_EQ(g["nobody-yet"]["hosts"], 0);

	auto hosts = get("/api/hosts")["hosts"];
	std::map<std::string, nlohmann::json> by_mac;
	for (const auto &h : hosts)
		by_mac[h["mac"]] = h;
	EXPECT_EQ(by_mac[A1]["group"], "anna");
	EXPECT_EQ(by_mac[A2]["group"], "anna");
	EXPECT_TRUE(by_mac[X]["group"].is_null());
	EXPECT_EQ(by_mac[A1]["private"], false);
	EXPECT_EQ(by_mac[A2]["private"], true);

	std::string m = metrics();
	for (const char *line : {"# TYPE quorvane_group_download_bytes_total counter\n",
				 "quorvane_group_download_bytes_total{group=\"anna\"} 1500\n",
				 "quorvane_group_upload_bytes_total{group=\"kids\"} 7\n",
				 "quorvane_group_hosts{group=\"anna\"} 2\n",
				 "quorvane_group_download_bytes_total{group=\"nobody-yet\"} 0\n"})
		EXPECT_NE(m.find(line), std::string::npos) << line << m;

	// the phone leaves the table, the laptop moves on: the group's counter
	// grows by the laptop's bytes and loses nothing of the phone's
	take({{A1, 1300, 130}, {K, 70, 7}, {X, 9, 1}});
	g = groups();
	EXPECT_EQ(g["anna"]["rx_bytes"], 1300) << "the listing's figures are of the hosts now";
	EXPECT_EQ(g["anna"]["download_bytes_total"], 1800);
	EXPECT_EQ(g["anna"]["upload_bytes_total"], 180);
	// the laptop forgotten and learned again: its new counter is all new
	take({{A1, 40, 4}, {A2, 10, 1}, {K, 70, 7}});
	EXPECT_EQ(groups()["anna"]["download_bytes_total"], 1850);
	EXPECT_NE(metrics().find("quorvane_group_download_bytes_total{group=\"anna\"} 1850\n"),
		  std::string::npos);

	// a wrong file read again keeps the groups in force
	std::ofstream(dir / "groups") << "anna " << A1 << "\nkids " << A1 << "\n";
	EXPECT_FALSE(service->load_groups((dir / "groups").string(), e));
	EXPECT_EQ(e, (dir / "groups").string() + ":2: " + A1 +
			     " is in group kids and already in a group (line 1): a host belongs to "
			     "one group at most");
	EXPECT_EQ(groups().size(), 3u);
	// a right one replaces them: the console moves to anna, whose counter
	// keeps what it had and gains all the console's counters hold
	std::ofstream(dir / "groups") << "anna " << A1 << " " << K << " anna-phone\n";
	ASSERT_TRUE(service->load_groups((dir / "groups").string(), e)) << e;
	take({{A1, 40, 4}, {A2, 10, 1}, {K, 100, 10}});
	g = groups();
	ASSERT_EQ(g.size(), 1u);
	EXPECT_EQ(g["anna"]["download_bytes_total"], 1850 + 100);
	EXPECT_EQ(metrics().find("group=\"kids\""), std::string::npos);
}

TEST_F(GroupsService, UsageByGroupAndByHour)
{
	std::string e;
	ASSERT_TRUE(service->load_groups((dir / "groups").string(), e)) << e;
	take({{A1, 0, 0}, {A2, 0, 0}, {X, 0, 0}});
	take({{A1, 1000, 100}, {A2, 500, 50}, {X, 9, 1}});
	auto day = get("/api/usage", {{"group", "1"}});
	EXPECT_EQ(day["group"], true);
	uint64_t anna = 0, rest = 0;
	for (const auto &r : day["rows"]) {
		if (r["group"] == "anna") {
			anna += r["down"].get<uint64_t>();
			EXPECT_EQ(r["members"], nlohmann::json({A1, A2}));
		} else {
			EXPECT_TRUE(r["group"].is_null());
			rest += r["down"].get<uint64_t>();
		}
	}
	EXPECT_EQ(anna, 1500u);
	EXPECT_EQ(rest, 9u);
	auto hour = get("/api/usage", {{"by", "hour"}, {"group", "1"}});
	EXPECT_EQ(hour["by"], "hour");
	ASSERT_FALSE(hour["rows"].empty());
	EXPECT_TRUE(hour["rows"][0].contains("hour"));
	uint64_t hourly = 0;
	for (const auto &r : hour["rows"])
		hourly += r["down"].get<uint64_t>();
	EXPECT_EQ(hourly, 1509u);
	auto hosts = get("/api/usage", {{"by", "hour"}, {"mac", A1}});
	ASSERT_EQ(hosts["rows"].size(), 1u);
	EXPECT_EQ(hosts["rows"][0]["down"], 1000);
	// from a time after every reading: none
	EXPECT_TRUE(get("/api/usage", {{"by", "hour"}, {"since", "99999999999"}})["rows"].empty());

	for (auto q : std::vector<Query>{
		     {{"group", "2"}}, {{"since", "100"}}, {{"by", "hour"}, {"since", "-1"}},
		     {{"by", "week"}}})
		EXPECT_TRUE(get("/api/usage", q, 400).contains("error"));
	EXPECT_TRUE(get("/api/groups", {{"x", "1"}}, 400).contains("error"));
}

} // namespace

namespace {

// A quota line that names a group: each member judged by the group's use
// of the period, its members' added up; the other hosts by their own lines.
TEST_F(GroupsService, AQuotaOfAGroupCountsEveryMember)
{
	std::ofstream(dir / "quotas") << "default none\nANNA 2000 block\n" << K << " 100\n";
	std::string e;
	ASSERT_TRUE(service->load_groups((dir / "groups").string(), e)) << e;
	take({{A1, 0, 0}, {A2, 0, 0}, {K, 0, 0}});
	ASSERT_TRUE(service->load_quotas((dir / "quotas").string(), e)) << e;
	take({{A1, 1000, 100}, {A2, 500, 50}, {K, 70, 7}});
	auto rows = get("/api/quotas");
	std::map<std::string, nlohmann::json> by;
	for (const auto &r : rows)
		by[r["mac"]] = r;
	for (const std::string &m : {A1, A2}) {
		EXPECT_EQ(by[m]["group"], "anna") << m;
		EXPECT_EQ(by[m]["group_used"], 1650) << m;
		EXPECT_EQ(by[m]["quota"], 2000) << m;
		EXPECT_EQ(by[m]["actions"][0]["action"], "block") << m;
	}
	EXPECT_EQ(by[A1]["used"], 1100);
	EXPECT_TRUE(by[K]["group"].is_null());
	EXPECT_EQ(by[K]["quota"], 100);
	EXPECT_EQ(by[K]["used"], 77);
}

} // namespace
