// The module loaded at time 0, tick 0, so its sampler runs at 2 s, 4 s, ...
// of monotonic time while the wall clock is left alone.
#pragma once

#include "hosted/clock.h"
#include "sampler/sampler.h"
#include "support/kernel_test.h"

namespace qvtest {

class SamplerTest : public KernelTest {
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		load();
	}

	static constexpr Mac host{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

	// Lets time pass up to the monotonic instant ms after load.
	void advance_to_ms(int64_t ms)
	{
		int64_t now = hosted::monotonic_ns();
		ASSERT_GE(ms * hosted::NSEC_PER_MSEC, now);
		hosted::advance_ns(ms * hosted::NSEC_PER_MSEC - now);
	}
	// Lets time pass until the tick counter reads t (time and ticks start together).
	void advance_to_tick(u32 t) { advance_to_ms(static_cast<int64_t>(t) * 1000 / hosted::HZ); }

	// Changes a record under the table lock, as the hooks do.
	template <class F>
	void with_record(const Mac &mac, F change)
	{
		kernel::spin_lock_bh(&quorvane_lock);
		quorvane_entry *e = quorvane_find_entry(mac.data());
		ASSERT_NE(e, nullptr);
		change(*e);
		kernel::spin_unlock_bh(&quorvane_lock);
	}
	quorvane_entry record(const Mac &mac)
	{
		quorvane_entry copy{};
		with_record(mac, [&](quorvane_entry &e) { copy = e; });
		return copy;
	}
};

} // namespace qvtest
