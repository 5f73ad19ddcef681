// The fixed-rate ticker on a virtual clock: deadlines stay on the period's grid whatever the work
// between waits costs, and a tick that overran starts the next period at once.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "modules/runtime/ticker.h"

namespace {

int64_t g_now;                 // virtual monotonic clock, ns
std::vector<int64_t> g_sleeps; // the deadlines slept until

int64_t fake_now(void) { return g_now; }
void fake_sleep_until(int64_t deadline) {
    g_sleeps.push_back(deadline);
    if (deadline > g_now) g_now = deadline;
}
const ticker_clock k_fake = {fake_now, fake_sleep_until};

constexpr int64_t k_ms = 1000000;

TEST(Ticker, WorkBetweenWaitsDoesNotStretchThePeriod) {
    const struct {
        const char *what;
        std::vector<int64_t> work_ms;  // the work done after each wait
        std::vector<int64_t> woken_ms; // when each wait returned, from the start
    } cases[] = {
        {"no work", {0, 0, 0, 0}, {45, 90, 135, 180}},
        {"each tick reads the turret for 12 ms", {12, 12, 12, 12}, {45, 90, 135, 180}},
        {"work of uneven length", {3, 40, 1, 44}, {45, 90, 135, 180}},
        // The second tick's work runs 20 ms past its next deadline: the third wait returns at
        // once, and the grid goes on from there, with no burst of missed ticks.
        {"one tick overruns", {0, 65, 0, 0}, {45, 90, 155, 200}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        g_now = 1000 * k_ms;
        g_sleeps.clear();
        ticker t;
        ticker_start(&t, k_fake);
        std::vector<int64_t> woken;
        for (int64_t work : tc.work_ms) {
            ticker_wait(&t, 45, k_fake);
            woken.push_back((g_now - 1000 * k_ms) / k_ms);
            g_now += work * k_ms;
        }
        EXPECT_EQ(woken, tc.woken_ms);
    }
}

TEST(Ticker, PeriodMayChangeBetweenWaits) {
    g_now = 0;
    g_sleeps.clear();
    ticker t;
    ticker_start(&t, k_fake);
    ticker_wait(&t, 100, k_fake);
    ticker_wait(&t, 45, k_fake);
    ticker_wait(&t, 0, k_fake); // a zero period sleeps not at all
    EXPECT_EQ(g_sleeps, (std::vector<int64_t>{100 * k_ms, 145 * k_ms}));
    EXPECT_EQ(g_now, 145 * k_ms);
}

TEST(Ticker, MonotonicClockWaitsUntilTheDeadline) {
    ticker t;
    ticker_start(&t);
    int64_t start = k_ticker_monotonic.now_ns();
    ticker_wait(&t, 5);
    EXPECT_GE(k_ticker_monotonic.now_ns() - start, 5 * k_ms);
}

} // namespace
