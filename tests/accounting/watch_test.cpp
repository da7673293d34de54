// With module memory watched, any touch of the table outside its lock stops
// the process: both hooks, in every context, must reach records only under it.
#include "accounting_test.h"

namespace qvtest {
namespace {

class WatchedAccounting : public AccountingTest {
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		hosted::watch_module_memory(true);
		load();
		log();
	}

	// A copy of the record, taken under the lock.
	quorvane_entry snapshot(const Mac &m)
	{
		quorvane_entry copy{};
		kernel::spin_lock_bh(&quorvane_lock);
		if (quorvane_entry *e = quorvane_find_entry(m.data()))
			copy = *e;
		kernel::spin_unlock_bh(&quorvane_lock);
		return copy;
	}
};

TEST_F(WatchedAccounting, BothHooksTouchRecordsOnlyUnderTheLock)
{
	const Mac host = mac_of("00:0c:29:12:34:56");
	const u32 ip = hosted::ipv4(192, 168, 1, 50);
	rx(host);
	rx(host, 100);
	neigh(ip, host);
	tx(ip, 600);
	tx(Tx{.daddr = ip, .len = 40, .ctx = hosted::Context::process});
	// A forwarded packet and a new host arriving in the middle of a
	// process-sent packet, at each point where they can.
	unsigned k = 1;
	for (;; k++) {
		hosted::interrupt_at(k, [&] {
			tx(ip, 1);
			rx(Mac{0x00, 0x0c, 0x29, 0x00, 0x01, static_cast<u8>(k)});
		});
		tx(Tx{.daddr = ip, .len = 10, .ctx = hosted::Context::process});
		bool fired = hosted::interrupt_fired();
		hosted::clear_interrupt();
		if (!fired)
			break;
	}
	quorvane_entry e = snapshot(host);
	EXPECT_EQ(e.tx_bytes, 100u);
	EXPECT_EQ(e.rx_bytes, 600u + 40u + 10u * k + (k - 1));
	EXPECT_EQ(snapshot(Mac{0x00, 0x0c, 0x29, 0x00, 0x01, 1}).mac[5], 1);
	unload();
}

} // namespace
} // namespace qvtest
