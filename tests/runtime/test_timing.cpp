// Sleeps and clock: the time scale reaches delay_s only; the clock reads the wall time.
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "modules/runtime/core.h"
#include "modules/settings/settings.h"

namespace {

int64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

class TimingTest : public ::testing::Test {
  protected:
    void TearDown() override {
        unsetenv("CAR_TEST_TIME_SCALE");
        settings_load();
    }
    void scale(const char *value) {
        setenv("CAR_TEST_TIME_SCALE", value, 1);
        settings_load();
    }
};

TEST_F(TimingTest, ScaleShortensDelaySeconds) {
    struct span_case {
        const char *scale;
        int seconds;
        time_t sec;
        long nsec;
    } cases[] = {
        {"1", 10, 10, 0},         {"0.01", 10, 0, 100000000},
        {"0.01", 1, 0, 10000000}, {"0.5", 3, 1, 500000000},
        {"2", 5, 10, 0},          {"0", 10, 0, 0},
        {"0.001", 5, 0, 5000000}, {"1", 0, 0, 0},
        {"1", -3, 0, 0},
    };
    for (const span_case &c : cases) {
        SCOPED_TRACE(std::string("scale ") + c.scale + ", " + std::to_string(c.seconds) + " s");
        scale(c.scale);
        struct timespec ts = delay_s_span(c.seconds);
        EXPECT_EQ(ts.tv_sec, c.sec);
        EXPECT_EQ(ts.tv_nsec, c.nsec);
    }
}

TEST_F(TimingTest, ScaleLeavesMillisecondAndMicrosecondSleepsAlone) {
    scale("0.001");
    int64_t t0 = mono_ms();
    delay_ms(100);
    int64_t t1 = mono_ms();
    delay_us(50000);
    int64_t t2 = mono_ms();
    EXPECT_GE(t1 - t0, 100);
    EXPECT_GE(t2 - t1, 50);
    // 100 s scaled by 0.001 is 100 ms; anything near 100 s means the scale was not applied.
    delay_s(100);
    EXPECT_LT(mono_ms() - t2, 50000);
}

TEST_F(TimingTest, CurrentTimeMillisIsWallClock) {
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    int64_t ms = get_current_time_millis();
    gettimeofday(&after, nullptr);
    EXPECT_GE(ms, (int64_t)before.tv_sec * 1000 + before.tv_usec / 1000);
    EXPECT_LE(ms, (int64_t)after.tv_sec * 1000 + after.tv_usec / 1000);
}

TEST(CoreCounters, InitialValues) {
    // Each test binary is a fresh process: the counters hold their start values.
    EXPECT_EQ(g_heartbeat_count.load(), 0);
    EXPECT_EQ(g_webrtc_index.load(), 0);
    EXPECT_EQ(g_mqtt_grc.load(), 0);
}

} // namespace
