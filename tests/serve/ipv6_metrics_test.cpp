// The IPv6 addresses of hosts in the exposition: a family of their own, one
// series per address, and none at all without a neighbour table.
#include <gtest/gtest.h>

#include "metrics.h"
#include "support/dual_stack_host.h"

namespace {

using qvtest::dual_stack_host;

// An absent address list (nullopt) and a present but empty one must give the same text, byte for
// byte.
TEST(Ipv6Metrics, WithoutAddressesTheExpositionIsAsBefore)
{
	std::vector<qv::Host> none = {dual_stack_host("02:00:00:00:00:01", std::nullopt)};
	std::vector<qv::Host> empty = {dual_stack_host("02:00:00:00:00:01", std::vector<std::string>{})};
	EXPECT_EQ(serve::metrics_text(empty, true), serve::metrics_text(none, true));
	// The equality alone would still hold if both texts carried a family header with no series
	// under it.
	EXPECT_EQ(serve::metrics_text(none, true).find("ipv6"), std::string::npos);
}

TEST(Ipv6Metrics, OneInfoSeriesPerAddress)
{
	std::vector<qv::Host> hosts = {
		dual_stack_host("02:00:00:00:00:01", std::vector<std::string>{"2001:db8::1", "fe80::1"}),
		dual_stack_host("02:00:00:00:00:02", std::vector<std::string>{}),
		dual_stack_host("02:00:00:00:00:03", std::vector<std::string>{"fd00::3"})};
	std::string text = serve::metrics_text(hosts, true);
	std::vector<std::string> series;
	// The leading newline ties a match to the start of a line, and the brace passes over the TYPE
	// line, where a space follows the name.
	for (size_t at = 0; (at = text.find("\nquorvane_host_ipv6_info{", at)) != std::string::npos;) {
		size_t eol = text.find('\n', at + 1);
		series.push_back(text.substr(at + 1, eol - at - 1));
		// Stops on the newline, not after it: the next match begins with that character, so
		// adjacent series would be missed.
		at = eol;
	}
	// Order and count both matter: hosts as given, then each host's addresses as given, with
	// nothing for the second host.
	EXPECT_EQ(series, (std::vector<std::string>{
				  R"(quorvane_host_ipv6_info{mac="02:00:00:00:00:01",ipv6="2001:db8::1"} 1)",
				  R"(quorvane_host_ipv6_info{mac="02:00:00:00:00:01",ipv6="fe80::1"} 1)",
				  R"(quorvane_host_ipv6_info{mac="02:00:00:00:00:03",ipv6="fd00::3"} 1)"}));
	size_t type = text.find("# TYPE quorvane_host_ipv6_info gauge\n");
	ASSERT_NE(type, std::string::npos);
	// Searching from type + 1 skips the header already found; two hosts with addresses must still
	// share one.
	EXPECT_EQ(text.find("# TYPE quorvane_host_ipv6_info", type + 1), std::string::npos);
	// The host's other series keep their labels.
	EXPECT_NE(text.find("quorvane_host_info{mac=\"02:00:00:00:00:01\",ipv4=\"192.168.1.10\",name=\"\""),
		  std::string::npos);
}

} // namespace
