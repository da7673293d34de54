// What one sampler run makes of a record's counters and stamps.
#include <algorithm>
#include <cctype>
#include <tuple>
#include <vector>

#include "sampler_fixture.h"

namespace qvtest {
namespace {

using RateSample = SamplerTest;

enum Side { rx, tx };

struct Traffic {
	u32 tick;
	Side side;
	u64 bytes;
};

// Counts bytes and stamps the tick the way the egress (rx) and ingress (tx)
// hooks do, at the current tick.
void count(quorvane_entry &e, Side side, u64 bytes)
{
	u32 now = hosted::get_jiffies();
	if (side == rx) {
		e.rx_bytes += bytes;
		e.last_rx_jiffies = now;
	} else {
		e.tx_bytes += bytes;
		e.last_tx_jiffies = now;
	}
}

struct SampleRun {
	const char *name;
	std::vector<Traffic> traffic; // since the run before, in tick order
	u32 run_tick;
	u32 rx_rate, tx_rate, max_rx_rate, max_tx_rate;
	u64 online_timer;
	u32 ageing_timer;
	u64 prev_rx_bytes, prev_tx_bytes;
};

TEST_F(RateSample, WorkedExampleRunByRun)
{
	advance_to_tick(100);
	ASSERT_NE(add(host, "br-lan"), nullptr);

	const std::vector<SampleRun> runs = {
		{"A", {{150, tx, 300}, {180, rx, 601}}, 200, 300, 150, 300, 150, 2, 0, 601, 300},
		{"B", {}, 400, 0, 0, 300, 150, 4, 1, 601, 300},
		{"C", {{520, rx, 398}}, 600, 199, 0, 300, 150, 6, 2, 999, 300},
		{"D", {{700, tx, 61}}, 800, 0, 30, 300, 150, 8, 0, 999, 361},
	};
	u64 online_before = 0;
	for (const SampleRun &r : runs) {
		SCOPED_TRACE(r.name);
		for (const Traffic &t : r.traffic) {
			advance_to_tick(t.tick);
			with_record(host, [&](quorvane_entry &e) { count(e, t.side, t.bytes); });
		}
		advance_to_tick(r.run_tick - 1);
		EXPECT_EQ(record(host).online_timer, online_before) << "ran early";
		advance_to_tick(r.run_tick);

		quorvane_entry e = record(host);
		EXPECT_EQ(e.rx_rate, r.rx_rate);
		EXPECT_EQ(e.tx_rate, r.tx_rate);
		EXPECT_EQ(e.max_rx_rate, r.max_rx_rate);
		EXPECT_EQ(e.max_tx_rate, r.max_tx_rate);
		EXPECT_EQ(e.online_timer, r.online_timer);
		EXPECT_EQ(e.ageing_timer, r.ageing_timer);
		EXPECT_EQ(e.prev_rx_bytes, r.prev_rx_bytes);
		EXPECT_EQ(e.prev_tx_bytes, r.prev_tx_bytes);
		EXPECT_EQ(e.prev_rx_jiffies, e.last_rx_jiffies);
		EXPECT_EQ(e.prev_tx_jiffies, e.last_tx_jiffies);
		online_before = e.online_timer;
	}
}

// One side of one run, from a state set straight into the record.
struct Case {
	const char *name;
	u32 prev_jiffies, last_jiffies;
	u64 prev_bytes, bytes;
	u32 rate;
};

const Case cases[] = {
	{"stamp not moved, counter grew", 500, 500, 1000, 1600, 0},
	{"tick counter wraps", 0xfffffffau, 5, 0, 100, 50},
	{"exactly 2^31 ticks later is active", 10, 10 + 0x80000000u, 0, 100, 50},
	{"2^31 + 1 ticks later is idle", 10, 11 + 0x80000000u, 0, 100, 0},
	{"stamp behind the previous one is idle", 500, 499, 0, 100, 0},
	{"counter crosses 2^32", 7, 8, (1ull << 32) - 300, (1ull << 32) + 500, 400},
	{"growth of 2^32 + 10 counts modulo 2^32", 7, 8, 1000, 1000 + (1ull << 32) + 10, 5},
	{"largest rate", 7, 8, 0, 0xffffffffull, 0x7fffffffu},
	{"odd growth rounds down", 7, 8, 0, 601, 300},
	{"growth of one byte", 7, 8, 40, 41, 0},
	{"no growth, stamp moved", 7, 8, 40, 40, 0},
};

class RateSampleCase : public SamplerTest,
		       public ::testing::WithParamInterface<std::tuple<Side, Case>> {};

TEST_P(RateSampleCase, OneRun)
{
	// Plain names, not a structured binding: the lambda below captures them.
	const Side side = std::get<0>(GetParam());
	const Case c = std::get<1>(GetParam());
	const u32 old_peak = 7;
	const u32 old_ageing = 3;

	ASSERT_NE(add(host, "br-lan"), nullptr);
	with_record(host, [&](quorvane_entry &e) {
		u32 &prev_j = side == rx ? e.prev_rx_jiffies : e.prev_tx_jiffies;
		u32 &last_j = side == rx ? e.last_rx_jiffies : e.last_tx_jiffies;
		u64 &prev_b = side == rx ? e.prev_rx_bytes : e.prev_tx_bytes;
		u64 &bytes = side == rx ? e.rx_bytes : e.tx_bytes;
		prev_j = c.prev_jiffies;
		last_j = c.last_jiffies;
		prev_b = c.prev_bytes;
		bytes = c.bytes;
		e.max_rx_rate = e.max_tx_rate = old_peak;
		e.ageing_timer = old_ageing;
	});
	advance_to_ms(2000);

	quorvane_entry e = record(host);
	u32 rate = side == rx ? e.rx_rate : e.tx_rate;
	u32 peak = side == rx ? e.max_rx_rate : e.max_tx_rate;
	EXPECT_EQ(rate, c.rate);
	EXPECT_EQ(peak, std::max(old_peak, c.rate)) << "peaks rise and never fall";
	// The snapshot takes the counter whether the side was active or idle.
	EXPECT_EQ(side == rx ? e.prev_rx_bytes : e.prev_tx_bytes, c.bytes);
	EXPECT_EQ(side == rx ? e.prev_rx_jiffies : e.prev_tx_jiffies, c.last_jiffies);
	// The other side did not move.
	EXPECT_EQ(side == rx ? e.tx_rate : e.rx_rate, 0u);
	EXPECT_EQ(side == rx ? e.max_tx_rate : e.max_rx_rate, old_peak);
	EXPECT_EQ(e.online_timer, 2u);
	// Only what the host sends keeps it from ageing.
	u32 tx_rate = side == tx ? c.rate : 0;
	EXPECT_EQ(e.ageing_timer, tx_rate ? 0u : old_ageing + 1);
}

INSTANTIATE_TEST_SUITE_P(, RateSampleCase,
			 ::testing::Combine(::testing::Values(rx, tx), ::testing::ValuesIn(cases)),
			 [](const auto &info) {
				 std::string n = std::get<0>(info.param) == rx ? "rx_" : "tx_";
				 for (const char *p = std::get<1>(info.param).name; *p; p++)
					 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
				 return n;
			 });

TEST_F(RateSample, BytesBehindAStillStampNeverShow)
{
	ASSERT_NE(add(host, "br-lan"), nullptr);
	// A packet counted in the very tick of the record's stamps.
	with_record(host, [](quorvane_entry &e) { e.rx_bytes += 500; });
	advance_to_ms(2000);
	EXPECT_EQ(record(host).rx_rate, 0u);
	EXPECT_EQ(record(host).prev_rx_bytes, 500u);

	advance_to_ms(3000);
	with_record(host, [](quorvane_entry &e) { count(e, rx, 40); });
	advance_to_ms(4000);
	EXPECT_EQ(record(host).rx_rate, 20u) << "only the bytes after the snapshot";
}

// online_timer is 64 bits: its low word's carry goes into the high word.
TEST_F(RateSample, OnlineTimerCarriesPastTheLowWord)
{
	const std::pair<u64, u64> cases[] = {
		{0xfffffffdull, 0xffffffffull},
		{0xfffffffeull, 1ull << 32},
		{0xffffffffull, (1ull << 32) + 1},
		{(5ull << 32) | 0xfffffffeull, 6ull << 32},
		{~0ull - 1, 0},
	};
	ASSERT_NE(add(host, "br-lan"), nullptr);
	u32 run = 0;
	for (auto [before, after] : cases) {
		SCOPED_TRACE(before);
		with_record(host, [&](quorvane_entry &e) { e.online_timer = before; });
		advance_to_ms(2000 * ++run);
		EXPECT_EQ(record(host).online_timer, after);
	}
}

// A record whose stamps both stayed where the run before left them: its
// rates fall to 0 from whatever they were, its peaks stay.
TEST_F(RateSample, AStillRecordLosesItsRatesAndKeepsItsPeaks)
{
	ASSERT_NE(add(host, "br-lan"), nullptr);
	advance_to_ms(2000);
	with_record(host, [](quorvane_entry &e) {
		e.rx_rate = 40;
		e.tx_rate = 70;
		e.max_rx_rate = 40;
		e.max_tx_rate = 70;
		e.ageing_timer = 0;
		e.rx_bytes += 9; // within the tick of the stamps: absorbed
	});
	advance_to_ms(4000);
	quorvane_entry e = record(host);
	EXPECT_EQ(e.rx_rate, 0u);
	EXPECT_EQ(e.tx_rate, 0u);
	EXPECT_EQ(e.max_rx_rate, 40u);
	EXPECT_EQ(e.max_tx_rate, 70u);
	EXPECT_EQ(e.ageing_timer, 1u);
	EXPECT_EQ(e.online_timer, 4u);
	EXPECT_EQ(e.prev_rx_bytes, e.rx_bytes);
	EXPECT_EQ(e.prev_rx_jiffies, e.last_rx_jiffies);
}

// A new record starts at the tick it is made, whatever the counter reads
// and whatever its memory held: its counters at zero, and the bytes counted
// in that tick never in a rate, so the first run sees an idle host; the
// bytes after the first run do show.
class NewRecord : public SamplerTest, public ::testing::WithParamInterface<u32> {};

TEST_P(NewRecord, StartsIdleAtItsOwnTick)
{
	hosted::set_jiffies(GetParam());
	ASSERT_NE(add(host, "br-lan"), nullptr);
	with_record(host, [](quorvane_entry &e) {
		count(e, rx, 500);
		count(e, tx, 300);
	});
	advance_to_ms(2000);
	quorvane_entry e = record(host);
	EXPECT_EQ(e.rx_rate, 0u);
	EXPECT_EQ(e.tx_rate, 0u);
	EXPECT_EQ(e.max_rx_rate, 0u);
	EXPECT_EQ(e.max_tx_rate, 0u);
	EXPECT_EQ(e.rx_bytes, 500u);
	EXPECT_EQ(e.tx_bytes, 300u);
	EXPECT_EQ(e.online_timer, 2u);
	EXPECT_EQ(e.ageing_timer, 1u);

	advance_to_ms(3000);
	with_record(host, [](quorvane_entry &e) {
		count(e, rx, 40);
		count(e, tx, 10);
	});
	advance_to_ms(4000);
	e = record(host);
	EXPECT_EQ(e.rx_rate, 20u);
	EXPECT_EQ(e.tx_rate, 5u);
	EXPECT_EQ(e.online_timer, 4u);
	EXPECT_EQ(e.ageing_timer, 0u);
}

// Ticks where a stamp left at zero, or at what the memory held, would read
// as activity: either side of the counter's half-way point, and before its
// wrap.
INSTANTIATE_TEST_SUITE_P(, NewRecord,
			 ::testing::Values(0u, 4242u, 0x7fffffffu, 0x80000000u, 0xfffffff0u),
			 [](const auto &info) { return "tick_" + std::to_string(info.param); });

TEST_F(RateSample, FirstRunAfterCreationCountsHoweverSoonItComes)
{
	advance_to_ms(1999);
	hosted::advance_ns(999999); // 1 ns before the run
	ASSERT_NE(add(host, "br-lan"), nullptr);
	hosted::advance_ns(1);
	quorvane_entry e = record(host);
	EXPECT_EQ(e.online_timer, 2u);
	EXPECT_EQ(e.ageing_timer, 1u);
	EXPECT_EQ(e.rx_rate, 0u);
	EXPECT_EQ(e.tx_rate, 0u);
}

TEST_F(RateSample, EveryRecordOfEveryBucketIsSampledOncePerRun)
{
	std::vector<Mac> hosts;
	for (u8 i = 1; i <= 48; i++)
		hosts.push_back({0x02, 0x00, i, 0x00, static_cast<u8>(i * 7), i});
	for (const Mac &m : hosts)
		ASSERT_NE(add(m, "br-lan"), nullptr);
	advance_to_ms(6000);
	for (const Mac &m : hosts)
		EXPECT_EQ(record(m).online_timer, 6u);
}

TEST_F(RateSample, AnEmptyTableOnlyArmsTheTimerAgain)
{
	auto before = hosted::alloc_stats();
	advance_to_ms(2000);
	EXPECT_EQ(hosted::tasklet_runs(), 1u);
	EXPECT_EQ(hosted::armed_timers(), 1u);
	EXPECT_EQ(hosted::alloc_stats().calls, before.calls);
	EXPECT_EQ(hosted::log_lines().size(), 1u); // the load line alone
	advance_to_ms(4000);
	EXPECT_EQ(hosted::tasklet_runs(), 2u);
}

TEST_F(RateSample, ARunDuringATableWalkWaitsForTheLock)
{
	ASSERT_NE(add(host, "br-lan"), nullptr);
	advance_to_ms(1990);
	// A process-context walk holds the table lock while the timer expires:
	// the run is held back until the lock is released, and sees the walk's
	// update whole.
	kernel::spin_lock_bh(&quorvane_lock);
	hosted::advance_ns(20 * hosted::NSEC_PER_MSEC);
	quorvane_entry *e = quorvane_find_entry(host.data());
	EXPECT_EQ(e->online_timer, 0u);
	e->tx_bytes = 100;
	e->last_tx_jiffies += 1;
	kernel::spin_unlock_bh(&quorvane_lock);
	EXPECT_EQ(record(host).online_timer, 2u);
	EXPECT_EQ(record(host).tx_rate, 50u);
}

} // namespace
} // namespace qvtest
