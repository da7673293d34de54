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

/* Growth of the low 32 bits over the period, per second, rounded down. */
static inline u32 quorvane_rate(u64 bytes, u64 prev_bytes)
{
	return ((u32)bytes - (u32)prev_bytes) / QUORVANE_SAMPLE_SECONDS;
}

/*
 * online_timer += the period: the low word, and the high one on its carry
 * only, so a 32-bit CPU spends two instructions fewer per record than on a
 * 64-bit addition (and a 64-bit one runs the same code as the target).
 */
static inline void quorvane_online_add(struct quorvane_entry *e)
{
	typedef u32 __attribute__((may_alias)) word;

	word *w = reinterpret_cast<word *>(&e->online_timer);
	bool le = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
	u32 lo = w[le ? 0 : 1] + QUORVANE_SAMPLE_SECONDS;

	w[le ? 0 : 1] = lo;
	if (__builtin_expect(lo < QUORVANE_SAMPLE_SECONDS, 0))
		w[le ? 1 : 0]++;
}

/* Steps for a record whose two stamps did not move: both sides idle. */
static inline void quorvane_sample_still(struct quorvane_entry *e, u64 rx, u64 tx)
{
	/* Rates 0, so no peak rises; the stamps already equal their snapshots. */
	e->rx_rate = 0;
	e->tx_rate = 0;
	/* Bytes behind a stamp that did not move never show in any rate. */
	e->prev_rx_bytes = rx;
	e->prev_tx_bytes = tx;
	quorvane_online_add(e);
	e->ageing_timer++;
}

static inline void quorvane_sample_moved(struct quorvane_entry *e, u32 last_rx, u64 rx,
					 u32 last_tx, u64 tx)
{
	u32 rx_rate = quorvane_stamp_moved(e->prev_rx_jiffies, last_rx)
	                  ? quorvane_rate(rx, e->prev_rx_bytes)
	                  : 0;
	u32 tx_rate = quorvane_stamp_moved(e->prev_tx_jiffies, last_tx)
	                  ? quorvane_rate(tx, e->prev_tx_bytes)
	                  : 0;

	e->rx_rate = rx_rate;
	e->tx_rate = tx_rate;
	e->prev_rx_jiffies = last_rx;
	e->prev_rx_bytes = rx;
	e->prev_tx_jiffies = last_tx;
	e->prev_tx_bytes = tx;

	if (rx_rate > e->max_rx_rate)
		e->max_rx_rate = rx_rate;
	if (tx_rate > e->max_tx_rate)
		e->max_tx_rate = tx_rate;

	quorvane_online_add(e);
	/* Idle means nothing sent by the host; what it receives does not count. */
	e->ageing_timer = tx_rate ? 0 : e->ageing_timer + 1;
}

/*
 * Most records of a big table are idle in a given period: their stamps equal
 * the snapshots of the run before, and the run has less to do for them.
 */
static inline void quorvane_sample_entry(struct quorvane_entry *e)
{
	u32 last_rx = e->last_rx_jiffies;
	u32 last_tx = e->last_tx_jiffies;
	u64 rx = e->rx_bytes;
	u64 tx = e->tx_bytes;

	if (((e->prev_rx_jiffies ^ last_rx) | (e->prev_tx_jiffies ^ last_tx)) == 0)
		quorvane_sample_still(e, rx, tx);
	else
		quorvane_sample_moved(e, last_rx, rx, last_tx, tx);
}

enum hrtimer_restart quorvane_rate_sample(struct hrtimer *timer)
{
	(void)timer;
	{
		quorvane_table_lock lock;

		for (unsigned i = 0; i < QUORVANE_HASH_SIZE; i++) {
			struct quorvane_entry *e = quorvane_table[i];

			/* Two records a step, each one's next link read before its
			 * work: no register has to be moved between records. */
			while (e) {
				struct quorvane_entry *next = e->node.next;

				quorvane_sample_entry(e);
				if (!next)
					break;
				e = next->node.next;
				quorvane_sample_entry(next);
			}
		}
	}

	/* From the end of this run, so a run's own length adds to the period. */
	quorvane_sampler_arm();
	return HRTIMER_NORESTART;
}
