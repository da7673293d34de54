// The inline bridge-name test decides as a case-insensitive compare of the
// name's first six bytes with "br-lan" does, for every byte value at every
// position.
#include <strings.h>

#include <cstring>

#include "accounting_test.h"

namespace qvtest {
namespace {

bool library_decides(const char *name)
{
	return strncasecmp(name, "br-lan", 6) == 0;
}

TEST(BridgeName, EveryByteValueAtEveryPositionAsTheLibraryCompare)
{
	const char *bases[] = {"br-lan", "BR-LAN", "bR-LaN1", "br-lan.10", "br-la"};
	unsigned bridges = 0;
	for (const char *base : bases) {
		for (int pos = 0; pos < 6; pos++) {
			for (int v = 0; v < 256; v++) {
				net_device dev{};
				std::strncpy(dev.name, base, sizeof(dev.name) - 1);
				dev.name[pos] = static_cast<char>(v);
				// what follows a NUL stays in the storage, as a
				// rename may leave it
				bool want = library_decides(dev.name);
				bridges += want;
				ASSERT_EQ(quorvane_is_bridge(&dev), want)
					<< "name \"" << base << "\" with byte " << pos << " = " << v;
				ASSERT_EQ(kernel::strnicmp(dev.name, "br-lan", 6) == 0, want);
			}
		}
	}
	EXPECT_GT(bridges, 0u);
}

TEST(BridgeName, ShortAndOtherNames)
{
	for (const char *name : {"", "b", "br", "br-", "br-l", "br-la", "br-lam", "br_lan", "br-lan\r",
				 "eth0", "ra0", "br\rlan", "bR-lAn", "BR-LAN0", "br-lanx"}) {
		net_device dev{};
		std::strncpy(dev.name, name, sizeof(dev.name) - 1);
		EXPECT_EQ(quorvane_is_bridge(&dev), library_decides(name)) << name;
	}
}

} // namespace
} // namespace qvtest
