// The groups file: which group a host is in (by MAC, by name, the MAC's
// line first), what is wrong with a bad file and on which line, names no
// source knows yet; and the private (locally administered) mark of a MAC.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "groups.h"
#include "mac.h"
#include "names.h"

namespace {

std::string error_of(const std::string &text)
{
	try {
		qv::Groups::parse(text, "g");
	} catch (const qv::GroupError &e) {
		return e.what();
	}
	return "";
}

TEST(Groups, MembersByMacInAnyFormAndByNameInAnyCase)
{
	auto g = qv::Groups::parse("# who\n"
				   "anna  aa:bb:cc:dd:ee:01 Anna-Phone  # her phone\n"
				   "\n"
				   "kids\tAA-BB-CC-DD-EE-02 console\t0a:0b:0c:0d:e:f\n",
				   "g");
	ASSERT_EQ(g.groups().size(), 2u);
	EXPECT_EQ(g.groups()[0].name, "anna");
	EXPECT_EQ(g.groups()[1].line, 4);
	EXPECT_EQ(g.group_of("AA:BB:CC:DD:EE:01", std::nullopt), 0u);
	EXPECT_EQ(g.group_of("AA:BB:CC:DD:EE:02", std::string("laptop")), 1u);
	EXPECT_EQ(g.group_of("0A:0B:0C:0D:0E:0F", std::nullopt), 1u);
	// a phone's next private MAC joins once a name source names it
	EXPECT_EQ(g.group_of("DA:00:00:00:00:07", std::nullopt), std::nullopt);
	EXPECT_EQ(g.group_of("DA:00:00:00:00:07", std::string("anna-phone")), 0u);
	EXPECT_EQ(g.group_of("DA:00:00:00:00:07", std::string("CONSOLE")), 1u);
	EXPECT_EQ(g.group_of("DA:00:00:00:00:07", std::string("")), std::nullopt);
	EXPECT_EQ(g.find("kids"), 1u);
	EXPECT_EQ(g.find("nobody"), std::nullopt);
	EXPECT_EQ(g.macs().size(), 3u);
}

TEST(Groups, TheMacsLineWinsOverTheNamesLine)
{
	auto g = qv::Groups::parse("a phone\nb 02:00:00:00:00:01\n", "g");
	// the host's name is in group a, its MAC in group b
	EXPECT_EQ(g.group_of("02:00:00:00:00:01", std::string("phone")), 1u);
	EXPECT_EQ(g.group_of("02:00:00:00:00:02", std::string("phone")), 0u);
}

TEST(Groups, BadFilesSayWhatAndWhere)
{
	const struct {
		const char *text, *error;
	} cases[] = {
		{"a 02:00:00:00:00:01\nb 02-00-00-00-00-01\n",
		 "g:2: 02:00:00:00:00:01 is in group b and already in a group (line 1): a host "
		 "belongs to one group at most"},
		{"a x 02:00:00:00:00:01 02:00:00:00:00:01\n",
		 "g:1: 02:00:00:00:00:01 is in group a and already in a group (line 1): a host "
		 "belongs to one group at most"},
		{"a phone\n\nb PHONE\n",
		 "g:3: PHONE is in group b and already in a group (line 1): a host belongs to one "
		 "group at most"},
		{"a 02:00:00:00:00\n",
		 "g:1: 02:00:00:00:00 is not a MAC address: six fields of two hexadecimal digits "
		 "between ':' or '-', as in aa:bb:cc:dd:ee:01"},
		{"a 0200.0000.0001\n",
		 "g:1: 0200.0000.0001 is not a MAC address: six fields of two hexadecimal digits "
		 "between ':' or '-', as in aa:bb:cc:dd:ee:01"},
		{"a 020000000001\n",
		 "g:1: 020000000001 is not a MAC address: six fields of two hexadecimal digits "
		 "between ':' or '-', as in aa:bb:cc:dd:ee:01"},
		{"a 02:00:00:00:00:001\n",
		 "g:1: 02:00:00:00:00:001 is not a MAC address: six fields of two hexadecimal "
		 "digits between ':' or '-', as in aa:bb:cc:dd:ee:01"},
		{"# none\nlonely\n",
		 "g:2: group lonely has no members: a group's line is its name, then its members' "
		 "MACs or names"},
		{"02:00:00:00:00:01 a\n",
		 "g:1: a line begins with its group's name, not a MAC address (02:00:00:00:00:01)"},
		{"a x\nb y\na z\n", "g:3: group a has a line already (line 1)"},
		// control characters are shown escaped, never as themselves
		{"a\x1b[2J x\na\x1b[2J y\n", "g:2: group a\\x1b[2J has a line already (line 1)"},
		{"a 02:00:00:00:00:0\x07\n",
		 "g:1: 02:00:00:00:00:0\\x07 is not a MAC address: six fields of two hexadecimal "
		 "digits between ':' or '-', as in aa:bb:cc:dd:ee:01"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(error_of(c.text), c.error) << c.text;
	// names cut as host names are: two long names equal in their first 32
	// characters are one
	std::string longer(40, 'n');
	EXPECT_NE(error_of("a " + longer + "1\nb " + longer + "2\n"), "");
	// CR LF line ends, blank lines, comments and a line without its end
	EXPECT_EQ(error_of("a x\r\n\r\n  # c\r\nb y"), "");
}

TEST(Groups, ControlCharactersInNamesAreSanitised)
{
	auto g = qv::Groups::parse("fam\x1b]0;x\x07ily pho\x1bne\n", "g");
	ASSERT_EQ(g.groups().size(), 1u);
	EXPECT_EQ(g.groups()[0].name, "fam\\x1b]0;x\\x07ily");
	// a member name matches the host's name as the name sources sanitise it
	EXPECT_EQ(g.group_of("02:00:00:00:00:01", std::string("pho\\x1bne")), 0u);
}

TEST(Groups, NamesNoSourceKnowsAreKeptWithAWarning)
{
	auto g = qv::Groups::parse("a phone laptop 02:00:00:00:00:01\nb tv\n", "g");
	auto w = g.unknown_names({"PHONE", "printer"});
	ASSERT_EQ(w.size(), 2u);
	EXPECT_EQ(w[0], "g:1: no name source knows laptop yet: it joins group a once one does");
	EXPECT_EQ(w[1], "g:2: no name source knows tv yet: it joins group b once one does");
	// kept: once the name is known the host joins
	EXPECT_EQ(g.group_of("02:00:00:00:00:09", std::string("laptop")), 0u);
}

TEST(Groups, TheFileIsReadUpToTheCapOfTheNameFiles)
{
	char dir[] = "/tmp/quorvane-groups-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string path = std::string(dir) + "/groups";
	{
		std::ofstream f(path);
		f << "a x\n" << std::string(qv::name_file_max_bytes, '#') << "\n";
	}
	try {
		qv::Groups::load(path);
		ADD_FAILURE() << "a file over the cap was read";
	} catch (const qv::GroupError &e) {
		EXPECT_NE(std::string(e.what()).find(path + ": cannot read: "), std::string::npos)
			<< e.what();
	}
	{
		std::ofstream f(path);
		f << "a x\n" << std::string(qv::name_file_max_bytes - 10, '#') << "\n";
	}
	EXPECT_EQ(qv::Groups::load(path).groups().size(), 1u);
	EXPECT_THROW(qv::Groups::load(std::string(dir) + "/none"), qv::GroupError);
	std::filesystem::remove_all(dir);
}

TEST(PrivateMac, LocallyAdministeredUnicastOnly)
{
	const struct {
		const char *mac;
		bool is_private;
	} cases[] = {
		{"02:00:00:00:00:01", true}, {"DA:A1:19:00:00:01", true}, {"d6-00-00-00-00-01", true},
		{"2:0:0:0:0:1", true},	     {"AE:00:00:00:00:01", true}, {"00:1A:2B:3C:4D:5E", false},
		{"AC:DE:48:00:11:22", false}, // a maker's
		{"03:00:00:00:00:01", false}, // local, but multicast
		{"01:00:5E:00:00:01", false}, {"FF:FF:FF:FF:FF:FF", false},
		{"zz:00:00:00:00:01", false}, {"02:00:00:00:00", false},
		{"", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(qv::is_private_mac(c.mac), c.is_private) << c.mac;
}

} // namespace
