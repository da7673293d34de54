/*
 * One sampler run: rates from the growth of the counters since the previous
 * run, peaks, online time and idle count, for every record.
 */
#include "sampler/sampler.h"

using namespace kernel;

/* last lies 1 to 2^31 ticks after prev; equal stamps are idle. */
static inline bool quorvane_stamp_moved(u32 prev, u32 last)
{
	return (s32)(prev - last) < 0;
}

/* Growth of the low 32 bits over the 2 s period, per second, rounded down. */
static inline u32 quorvane_rate(u64 bytes, u64 prev_bytes)
{
	return ((u32)bytes - (u32)prev_bytes) >> 1;
}

static void quorvane_sample_entry(struct quorvane_entry *e)
{
	u32 last_rx = e->last_rx_jiffies;
	u64 rx = e->rx_bytes;
	u32 last_tx = e->last_tx_jiffies;
	u64 tx = e->tx_bytes;

	e->rx_rate = quorvane_stamp_moved(e->prev_rx_jiffies, last_rx)
	                 ? quorvane_rate(rx, e->prev_rx_bytes)
	                 : 0;
	e->tx_rate = quorvane_stamp_moved(e->prev_tx_jiffies, last_tx)
	                 ? quorvane_rate(tx, e->prev_tx_bytes)
	                 : 0;

	/* Bytes behind a stamp that did not move never show in any rate. */
	e->prev_rx_jiffies = last_rx;
	e->prev_rx_bytes = rx;
	e->prev_tx_jiffies = last_tx;
	e->prev_tx_bytes = tx;

	if (e->rx_rate > e->max_rx_rate)
		e->max_rx_rate = e->rx_rate;
	if (e->tx_rate > e->max_tx_rate)
		e->max_tx_rate = e->tx_rate;

	e->online_timer += 2;
	/* Idle means nothing sent by the host; what it receives does not count. */
	e->ageing_timer = e->tx_rate ? 0 : e->ageing_timer + 1;
}

enum hrtimer_restart quorvane_rate_sample(struct hrtimer *timer)
{
	(void)timer;
	{
		quorvane_table_lock lock;

		for (unsigned i = 0; i < QUORVANE_HASH_SIZE; i++)
			for (struct quorvane_entry *e = quorvane_table[i]; e; e = e->node.next)
				quorvane_sample_entry(e);
	}

	/* 2 s from the end of this run, so a run's own length adds to the period. */
	hrtimer_start(&quorvane_timer.timer, ktime_set(2, 0), HRTIMER_MODE_REL);
	return HRTIMER_NORESTART;
}
