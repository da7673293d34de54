/*
 * The rate sampler: every 2 seconds, rates, peaks and timers of every host
 * from the growth of its byte counters.
 */
#pragma once

#include "core/quorvane.h"

extern struct tasklet_hrtimer quorvane_timer;

/* The sampling period: every rate is a counter's growth over it, and every
 * run adds it to online_timer. */
constexpr u32 QUORVANE_SAMPLE_SECONDS = 2;

/* Arms the timer for the next run, one period from now. */
void quorvane_sampler_arm(void);

/* One run over the whole table; re-arms the timer itself. */
enum hrtimer_restart quorvane_rate_sample(struct hrtimer *timer);

/* Set-up, once the table exists: the first run comes 2 s later. */
void quorvane_sampler_start(void);
/* Unload, before the table is freed: afterwards no run is armed, scheduled or running. */
void quorvane_sampler_stop(void);
