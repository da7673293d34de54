// What a hostile LAN host or a kernel's odd interface name puts into serve's
// answers: /api/hosts and /metrics carry the escaped text, never the raw
// bytes (an escape sequence, a right-to-left override, bytes that are not
// UTF-8), and the JSON still reads back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "listing.h"
#include "service.h"

namespace {

TEST(ServiceHostileText, EscapedInEveryAnswer)
{
	auto dir = std::filesystem::temp_directory_path() /
		   ("quorvane-hostile-" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	std::ofstream(dir / "quorvane") << qv::listing_header
					<< "02:00:00:00:00:01  e\x1b[2J\xff\"q\\  0  1  6  2  999  300  199  0  "
					   "300  150  \n";
	std::ofstream(dir / "aliases") << "02:00:00:00:00:01 \xe2\x80\xae" "evil\x07\n";
	std::ofstream(dir / "empty");
	qv::Sources src;
	src.proc = (dir / "quorvane").string();
	src.arp = src.ethers = (dir / "empty").string();
	src.leases = {(dir / "empty").string()};
	src.aliases = (dir / "aliases").string();
	serve::Service service(src, nullptr);
	service.tick();

	auto hosts = service.handle(serve::HttpRequest{"/api/hosts", {}});
	ASSERT_EQ(hosts.status, 200) << hosts.body;
	auto j = nlohmann::json::parse(hosts.body);
	ASSERT_EQ(j["hosts"].size(), 1u);
	EXPECT_EQ(j["hosts"][0]["name"], "\\xe2\\x80\\xaeevil\\x07");
	EXPECT_EQ(j["hosts"][0]["ifname"], "e\\x1b[2J\\xff\"q\\\\");

	auto metrics = service.handle(serve::HttpRequest{"/metrics", {}});
	ASSERT_TRUE(metrics.shared_body);
	const std::string *bodies[] = {&hosts.body, metrics.shared_body.get()};
	for (const std::string *body : bodies) {
		for (const char *raw : {"\x1b", "\x07", "\xff", "\xe2\x80\xae"})
			EXPECT_EQ(body->find(raw), std::string::npos) << *body;
	}
	EXPECT_NE(metrics.shared_body->find("name=\"\\\\xe2\\\\x80\\\\xaeevil\\\\x07\""),
		  std::string::npos)
		<< *metrics.shared_body;
	std::filesystem::remove_all(dir);
}

} // namespace
