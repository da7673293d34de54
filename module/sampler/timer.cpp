/*
 * The sampler's timer: a wall-clock timer whose expiry runs the sampler as a
 * tasklet. Absolute mode at init keeps it on CLOCK_REALTIME, so each arming
 * (a period ahead) is a wall-clock instant and a step of the clock moves the
 * run.
 */
#include "sampler/sampler.h"

using namespace kernel;

struct tasklet_hrtimer quorvane_timer;

void quorvane_sampler_arm(void)
{
	hrtimer_start(&quorvane_timer.timer, ktime_set(QUORVANE_SAMPLE_SECONDS, 0),
	              HRTIMER_MODE_REL);
}

void quorvane_sampler_start(void)
{
	tasklet_hrtimer_init(&quorvane_timer, quorvane_rate_sample, CLOCK_REALTIME,
	                     HRTIMER_MODE_ABS);
	quorvane_sampler_arm();
}

/*
 * A run that is already scheduled or under way when the first cancel comes
 * finishes inside the first tasklet_kill and arms the timer again; the
 * second pair removes that arming.
 */
void quorvane_sampler_stop(void)
{
	hrtimer_cancel(&quorvane_timer.timer);
	tasklet_kill(&quorvane_timer.tasklet);
	hrtimer_cancel(&quorvane_timer.timer);
	tasklet_kill(&quorvane_timer.tasklet);
}
