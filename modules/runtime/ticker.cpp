// Fixed-rate waits on absolute deadlines of the monotonic clock.
#include "modules/runtime/ticker.h"

#include <cerrno>

#include "modules/runtime/sys.h"

// The monotonic clock and its sleeps go through the system-call table.
static int64_t monotonic_now_ns(void) {
    struct timespec ts;
    sys().clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void monotonic_sleep_until_ns(int64_t deadline_ns) {
    struct timespec ts;
    ts.tv_sec = (time_t)(deadline_ns / 1000000000LL);
    ts.tv_nsec = (long)(deadline_ns % 1000000000LL);
    // An absolute deadline is the same after a signal: sleep again until it has passed.
    while (sys().clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

const ticker_clock k_ticker_monotonic = {monotonic_now_ns, monotonic_sleep_until_ns};

void ticker_start(ticker *t, const ticker_clock &clock) { t->next_ns = clock.now_ns(); }

void ticker_wait(ticker *t, int period_ms, const ticker_clock &clock) {
    int64_t period_ns = (int64_t)(period_ms > 0 ? period_ms : 0) * 1000000LL;
    t->next_ns += period_ns;
    int64_t now = clock.now_ns();
    if (t->next_ns <= now) {
        t->next_ns = now;
        return;
    }
    clock.sleep_until_ns(t->next_ns);
}
