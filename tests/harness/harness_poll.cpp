// Waiting by polling (see harness_poll.h).
#include "tests/harness/harness_poll.h"

#include <time.h>

#include <cerrno>

int64_t harness_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void harness_sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool harness_wait_until(const std::function<bool()> &cond, int timeout_ms, int interval_ms) {
    int64_t end = harness_now_ms() + timeout_ms;
    for (;;) {
        if (cond()) return true;
        if (harness_now_ms() >= end) return false;
        harness_sleep_ms(interval_ms);
    }
}
