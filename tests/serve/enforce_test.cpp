// serve --enforce's parts: the nftables table's text for what is held (the
// golden enforce.nft, which bench/vm/perf.sh loads too), the hosts an
// action may fall on, and when the table is written again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "enforcer.h"

using serve::Action;
using serve::Enforcement;
using K = serve::Action::Kind;

namespace {

std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

serve::QuotaRow row(const std::string &mac, uint64_t used, serve::Limit quota,
		    std::vector<Action> actions)
{
	serve::QuotaRow r;
	r.mac = mac;
	r.used = used;
	r.quota = quota;
	r.actions = std::move(actions);
	return r;
}

} // namespace

TEST(EnforceRules, TheTableForWhatIsHeld)
{
	serve::LocalAddresses local{{"192.168.1.1", "203.0.113.7"}, {"fe80::1"}};
	std::vector<Enforcement> held = {
		{"02:00:00:00:00:0C", {K::throttle, 2'000'000, 80}},
		{"02:00:00:00:00:0A", {K::throttle, 1'000'000, 100}},
		{"02:00:00:00:00:0B", {K::block, 0, 100}},
	};
	std::string text = serve::nft_ruleset(held, local);
	EXPECT_EQ(text, slurp(QUORVANE_SERVE_TEST_DIR "/enforce.nft"));
	// The same hosts in any order: the same text, so that a restart writes
	// what was there.
	std::swap(held[0], held[2]);
	EXPECT_EQ(serve::nft_ruleset(held, local), text);

	std::string none = serve::nft_ruleset({}, {});
	EXPECT_EQ(none.rfind(serve::nft_clear(), 0), 0u) << "the old table goes in the same transaction";
	EXPECT_EQ(none.find("elements"), std::string::npos) << none;
	EXPECT_EQ(none.find("limit rate"), std::string::npos) << none;
	EXPECT_NE(none.find("hook input"), std::string::npos) << none;
}

TEST(EnforceRules, WhoAnActionFallsOn)
{
	std::vector<Action> block = {{K::block, 0, 100}};
	std::vector<Action> two = {{K::throttle, 1'000'000, 80}, {K::block, 0, 100}};
	struct Case {
		serve::QuotaRow r;
		std::optional<K> want;
	} cases[] = {
		{row("02:00:00:00:00:0A", 1000, 1000, block), K::block},
		{row("02:00:00:00:00:0A", 999, 1000, block), std::nullopt},
		{row("02:00:00:00:00:0A", 850, 1000, two), K::throttle},
		{row("02:00:00:00:00:0A", 5000, std::nullopt, {}), std::nullopt},
		{row("02:00:00:00:00:0A", 5000, 1000, {}), std::nullopt}, // watched only
		// never a host that is not named by a unicast MAC in the listing's form
		{row("02:00:00:00:00:0a", 5000, 1000, block), std::nullopt},
		{row("02-00-00-00-00-0A", 5000, 1000, block), std::nullopt},
		{row("laptop", 5000, 1000, block), std::nullopt},
		{row("", 5000, 0, block), std::nullopt},
		{row("00:00:00:00:00:00", 5000, 1000, block), std::nullopt},
		{row("FF:FF:FF:FF:FF:FF", 5000, 1000, block), std::nullopt},
		{row("01:00:5E:00:00:01", 5000, 1000, block), std::nullopt},
		{row("33:33:00:00:00:01", 5000, 1000, block), std::nullopt},
	};
	for (const Case &c : cases) {
		auto a = serve::Enforcer::due(c.r);
		EXPECT_EQ(a ? std::optional<K>(a->kind) : std::nullopt, c.want) << c.r.mac << " " << c.r.used;
	}
}

// nft stood in for by a script that keeps each script it is given and fails
// while a file says so: what is written when, and what a failed write keeps.
TEST(EnforceRules, WrittenWhenWhatIsHeldChanges)
{
	auto dir = std::filesystem::temp_directory_path() / ("enforce." + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	std::string d = dir.string();
	std::string prog = d + "/nft";
	std::ofstream(prog) << "#!/bin/sh\nn=$(ls " << d << " | grep -c '^w')\ncat >" << d
			    << "/w$n\n[ ! -e " << d << "/fail ] || { echo 'Error: no' >&2; exit 1; }\n";
	std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
	auto writes = [&] {
		int n = 0;
		for (auto &e : std::filesystem::directory_iterator(dir))
			n += e.path().filename().string()[0] == 'w';
		return n;
	};
	serve::Enforcer e(prog);
	std::vector<Action> block = {{K::block, 0, 100}};
	std::vector<serve::QuotaRow> under = {row("02:00:00:00:00:0A", 10, 1000, block)};
	std::vector<serve::QuotaRow> over = {row("02:00:00:00:00:0A", 1000, 1000, block)};
	e.update(under);
	int first = writes(); // the addresses are new to it: written once
	e.update(under);
	EXPECT_EQ(writes(), first) << "nothing changed, nothing written";
	e.update(over);
	EXPECT_EQ(writes(), first + 1);
	ASSERT_NE(e.held("02:00:00:00:00:0A"), nullptr);
	EXPECT_NE(slurp(d + "/w" + std::to_string(first)).find("02:00:00:00:00:0a : jump block_up"),
		  std::string::npos);
	// A failed write keeps what was held, and is tried at every update.
	std::ofstream(d + "/fail") << "";
	e.update(under);
	e.update(under);
	EXPECT_EQ(writes(), first + 3);
	EXPECT_NE(e.held("02:00:00:00:00:0A"), nullptr);
	std::filesystem::remove(d + "/fail");
	e.update(under);
	EXPECT_EQ(writes(), first + 4);
	EXPECT_EQ(e.held("02:00:00:00:00:0A"), nullptr);
	e.update(under);
	EXPECT_EQ(writes(), first + 4);
	std::filesystem::remove_all(dir);
}
