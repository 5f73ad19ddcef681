// A fixed-rate ticker: each wait ends at the next deadline counted from the start, so the work
// done between waits never stretches the period.
#pragma once

#include <time.h>

#include <cstdint>

struct ticker {
    int64_t next_ns; // the last deadline, CLOCK_MONOTONIC nanoseconds
};

// The clock and the absolute sleep a ticker uses (CLOCK_MONOTONIC, clock_nanosleep with
// TIMER_ABSTIME); tests give their own.
struct ticker_clock {
    int64_t (*now_ns)(void);
    void (*sleep_until_ns)(int64_t deadline_ns);
};
extern const ticker_clock k_ticker_monotonic;

// Starts counting deadlines from now.
void ticker_start(ticker *t, const ticker_clock &clock = k_ticker_monotonic);
// Sleeps until the deadline one period after the last one. A tick whose work ran past that
// deadline starts the next period at once, from now: the deadlines it missed are dropped, not
// fired back to back.
void ticker_wait(ticker *t, int period_ms, const ticker_clock &clock = k_ticker_monotonic);
