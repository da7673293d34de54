// The kernel's sscanf as the hosted kernel provides it: the rules of the
// kernel's conversion, which differ from the C library's.
#include "support/kernel_test.h"

namespace qvtest {
namespace {

constexpr unsigned untouched = 0xdeadbeef;

struct MacCase {
	const char *text;
	int converted;
	std::vector<unsigned> fields; // the first `converted` fields
};

TEST(KernelSscanf, MacFormat)
{
	const std::vector<MacCase> cases{
		{"aa:bb:cc:dd:ee:ff", 6, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
		{"A:b:C:d:E:f\n", 6, {0xa, 0xb, 0xc, 0xd, 0xe, 0xf}},
		{" \t\n\v\f\raa:bb:cc:dd:ee:ff", 6, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
		{"aa :bb:cc:dd:ee:ff", 1, {0xaa}},
		{"aaa:bb:cc:dd:ee:ff", 1, {0xaa}},
		{"aa:bb:cc:dd:ee:fff", 6, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
		{"aa:bb:+cc:dd:ee:ff", 2, {0xaa, 0xbb}},
		{"aa:bb:cc", 3, {0xaa, 0xbb, 0xcc}},
		{"", 0, {}},
		{"xx", 0, {}},
		// The corners: no-break space is white space; 0x is skipped but
		// counts against the width; a run of more than eight digits wraps at
		// 32 bits before it is cut to two.
		{"\xa0" "aa:\xa0" "bb:cc:dd:ee:ff", 6, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
		{"0x:0X:0x:0x:0x:0x", 6, {0, 0, 0, 0, 0, 0}},
		{"0x5:bb:cc:dd:ee:ff", 1, {0}},
		{"aa:bb:cc:dd:ee:0xff", 6, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0}},
		{"1:2:3:4:5:12345678", 6, {1, 2, 3, 4, 5, 0x12}},
		{"1:2:3:4:5:123456789", 6, {1, 2, 3, 4, 5, 0x02}},
		{"1:2:3:4:5:abcdef0123", 6, {1, 2, 3, 4, 5, 0}}, // cut by 8 digits of 8 left
	};
	for (const MacCase &c : cases) {
		SCOPED_TRACE(c.text);
		unsigned f[6] = {untouched, untouched, untouched, untouched, untouched, untouched};
		EXPECT_EQ(kernel::sscanf(c.text, "%02x:%02x:%02x:%02x:%02x:%02x", &f[0], &f[1],
					 &f[2], &f[3], &f[4], &f[5]),
			  c.converted);
		for (int i = 0; i < 6; i++) {
			unsigned want = i < c.converted ? c.fields[static_cast<size_t>(i)] : untouched;
			EXPECT_EQ(f[i], want) << "field " << i + 1;
		}
	}
}

TEST(KernelSscanf, IntegerConversions)
{
	int d = 0;
	unsigned u = untouched;
	EXPECT_EQ(kernel::sscanf("-12", "%d", &d), 1);
	EXPECT_EQ(d, -12);
	EXPECT_EQ(kernel::sscanf("-12", "%u", &u), 0); // no sign for an unsigned field
	EXPECT_EQ(kernel::sscanf("-1", "%x", &u), 0);
	EXPECT_EQ(kernel::sscanf("+1", "%d", &d), 0);
	EXPECT_EQ(u, untouched);

	EXPECT_EQ(kernel::sscanf("-1234", "%3d", &d), 1); // cut back to three characters
	EXPECT_EQ(d, -12);

	EXPECT_EQ(kernel::sscanf("0x1f", "%i", &d), 1);
	EXPECT_EQ(d, 31);
	EXPECT_EQ(kernel::sscanf("017", "%i", &d), 1);
	EXPECT_EQ(d, 15);
	EXPECT_EQ(kernel::sscanf("19", "%i", &d), 1);
	EXPECT_EQ(d, 19);
	EXPECT_EQ(kernel::sscanf("777", "%o", &u), 1);
	EXPECT_EQ(u, 0777u);
	EXPECT_EQ(kernel::sscanf("8", "%o", &u), 0);

	// The target's unsigned long has 32 bits; only ll converts into 64.
	unsigned long ul = 0;
	unsigned long long ull = 0;
	EXPECT_EQ(kernel::sscanf("123456789", "%x", &u), 1);
	EXPECT_EQ(u, 0x23456789u);
	EXPECT_EQ(kernel::sscanf("123456789", "%lx", &ul), 1);
	EXPECT_EQ(ul, 0x23456789ul);
	EXPECT_EQ(kernel::sscanf("123456789abc", "%llx", &ull), 1);
	EXPECT_EQ(ull, 0x123456789abcull);

	unsigned char c = 0;
	unsigned short h = 0;
	EXPECT_EQ(kernel::sscanf("1ff 12345", "%hhx %hx", &c, &h), 2);
	EXPECT_EQ(c, 0xff);
	EXPECT_EQ(h, 0x2345);
}

TEST(KernelSscanf, LiteralsWhiteSpaceAndOtherConversions)
{
	int a = 0, b = 0, n = 0;
	EXPECT_EQ(kernel::sscanf("1    2", "%d %d", &a, &b), 2);
	EXPECT_EQ(b, 2);
	EXPECT_EQ(kernel::sscanf("1 ,2", "%d,%d", &a, &b), 1); // a literal matches exactly
	EXPECT_EQ(kernel::sscanf("3,  4", "%d,%d", &a, &b), 2); // a number skips blanks first
	EXPECT_EQ(b, 4);
	EXPECT_EQ(kernel::sscanf("%5", "%%%d", &a), 1);
	EXPECT_EQ(a, 5);

	unsigned x = 0;
	EXPECT_EQ(kernel::sscanf("ff:", "%x%n", &x, &n), 1);
	EXPECT_EQ(n, 2);

	char word[8] = {}, ch = 0;
	EXPECT_EQ(kernel::sscanf("  abc xyz", "%s %c", word, &ch), 2);
	EXPECT_STREQ(word, "abc");
	EXPECT_EQ(ch, 'x');
	EXPECT_EQ(kernel::sscanf("skip 7", "%*s %d", &a), 1);
	EXPECT_EQ(a, 7);
}

} // namespace
} // namespace qvtest
