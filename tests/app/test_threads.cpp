// The background threads: creation order and failure, and the per-tick steps of the watchdog,
// the heartbeat ticker, the camera keeper and the 5 ms tick counter.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/app/threads.h"
#include "modules/drivers/control.h"
#include "modules/logger/mylog.h"
#include "modules/runtime/core.h"
#include "modules/settings/settings.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_scratch_dir.h"

namespace {

class ThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        g_devcontrol_exit_count = 0;
        g_heartbeat_count = 0;
        g_verify_count = 12000;
        g_device_delay_count = 0;
        g_webrtc_index = 0;
        g_mqtt_grc = 0;
        g_device_type = 0;
    }
};

TEST_F(ThreadsTest, WatchdogStopsFromTheFifthTickAndRestsAtSix) {
    // Ticks since the last command: nothing on 1-4, a stop on the 5th and on every tick after.
    for (int tick = 1; tick <= 4; tick++) {
        EXPECT_FALSE(thread_exit_time_tick()) << "tick " << tick;
        EXPECT_EQ(g_devcontrol_exit_count.load(), tick);
    }
    for (int tick = 5; tick <= 8; tick++) {
        EXPECT_TRUE(thread_exit_time_tick()) << "tick " << tick;
        EXPECT_EQ(g_devcontrol_exit_count.load(), 6);
    }
}

TEST_F(ThreadsTest, CommandsWithinFourTicksKeepTheStopAway) {
    for (int round = 0; round < 5; round++) {
        {
            std::lock_guard<std::mutex> lock(g_exit_count_mutex);
            g_devcontrol_exit_count = 0; // what the dispatcher does for every command
        }
        for (int tick = 0; tick < 4; tick++) EXPECT_FALSE(thread_exit_time_tick());
    }
    EXPECT_TRUE(thread_exit_time_tick());
}

TEST_F(ThreadsTest, HeartbeatPeriodByModel) {
    const struct {
        int32_t type;
        int period_ms;
    } cases[] = {{202, 45}, {0, 100}, {101, 100}, {203, 100}, {206, 100}, {401, 100}};
    for (const auto &c : cases) EXPECT_EQ(thread_mqtt_beat_period_ms(c.type), c.period_ms) << c.type;
}

std::atomic<int> s_beats{0};
void count_beat() { s_beats++; }

TEST_F(ThreadsTest, HeartbeatCountsEveryTickAndBeatsOnlyWhileTheSessionIsUp) {
    s_beats = 0;
    EXPECT_TRUE(thread_mqtt_beat_tick(count_beat));
    g_mqtt_grc = 14; // a failed connect
    for (int i = 0; i < 40; i++) EXPECT_FALSE(thread_mqtt_beat_tick(count_beat));
    EXPECT_EQ(s_beats.load(), 1);
    EXPECT_EQ(g_heartbeat_count.load(), 41) << "the count grows while the session is down";
    g_mqtt_grc = 0;
    EXPECT_TRUE(thread_mqtt_beat_tick(count_beat));
    EXPECT_EQ(s_beats.load(), 2);
}

bool s_running = false;
int s_opened = 0;
bool browser_running() { return s_running; }
void open_page() { s_opened++; }

TEST_F(ThreadsTest, CameraKeeperOpensThePageOnlyWhenAllowedAndNotRunning) {
    const struct {
        int webrtc_index;
        bool running;
        bool opens;
    } cases[] = {{0, false, false}, {0, true, false}, {1, true, false}, {1, false, true}};
    for (const auto &c : cases) {
        g_webrtc_index = c.webrtc_index;
        s_running = c.running;
        s_opened = 0;
        EXPECT_EQ(thread_open_browser_pass(browser_running, open_page), c.opens)
            << c.webrtc_index << " " << c.running;
        EXPECT_EQ(s_opened, c.opens ? 1 : 0);
    }
}

TEST_F(ThreadsTest, TickCounterAdvancesAndCaps) {
    thread_time_calculation_tick();
    EXPECT_EQ(g_device_delay_count.load(), 1);
    EXPECT_EQ(g_verify_count.load(), 12001);

    g_verify_count = 19998;
    g_device_delay_count = 4998;
    thread_time_calculation_tick();
    EXPECT_EQ(g_verify_count.load(), 19999);
    EXPECT_EQ(g_device_delay_count.load(), 4999);
    for (int i = 0; i < 3; i++) {
        thread_time_calculation_tick();
        EXPECT_EQ(g_verify_count.load(), 20000);
        EXPECT_EQ(g_device_delay_count.load(), 5000);
    }
    // 12000 to the 20000 cap takes 8000 ticks (about 40 s of 5 ms ticks).
    g_verify_count = 12000;
    int ticks = 0;
    while (g_verify_count.load() < 20000) {
        thread_time_calculation_tick();
        ticks++;
    }
    EXPECT_EQ(ticks, 8000);
}

// A firing resets the firing tick count while the tick thread runs at its cap: the reset must
// never be overwritten by the cap. Each reset is followed by a read that may only see as many
// ticks as the ticker made since.
TEST_F(ThreadsTest, ResetOfTheCappedFiringCountIsNeverLost) {
    std::atomic<bool> done{false};
    std::atomic<long> ticks{0};
    g_device_delay_count = 5000;
    std::thread ticker([&] {
        while (!done.load()) {
            thread_time_calculation_tick();
            ticks.fetch_add(1);
        }
    });
    while (ticks.load() < 1000) std::this_thread::yield();
    int lost = 0;
    for (int i = 0; i < 200000; i++) {
        long before = ticks.load();
        g_device_delay_count.store(0);
        int32_t seen = g_device_delay_count.load();
        long made = ticks.load() - before + 1;
        if (seen > made) lost++;
        g_device_delay_count.store(5000);
    }
    done = true;
    ticker.join();
    EXPECT_EQ(lost, 0);
}

std::atomic<int> s_entered{0};
void *quick_entry(void *) {
    s_entered++;
    return nullptr;
}

int s_create_calls = 0;
int fail_third_create(pthread_t *t, const pthread_attr_t *a, thread_entry e, void *arg) {
    if (s_create_calls++ == 2) return 11; // EAGAIN
    return pthread_create(t, a, e, arg);
}

TEST_F(ThreadsTest, CreationFailureReportsTheIndexPlusOneAndKeepsEarlierThreads) {
    const thread_entry entries[THREAD_COUNT] = {quick_entry, quick_entry, quick_entry,
                                                quick_entry, quick_entry, quick_entry};
    harness_scratch_dir scratch("car-threads");
    ASSERT_TRUE(scratch.ok());
    const std::string dir = scratch.path();
    setenv("CAR_INSTALL_DIR", dir.c_str(), 1);
    settings_load();
    ASSERT_EQ(mylog_init(), 0);
    s_entered = 0;
    s_create_calls = 0;
    EXPECT_EQ(thread_start_init(entries, fail_third_create), 3);
    EXPECT_EQ(s_create_calls, 3) << "no creation after the failing one";
    thread_end_close();
    EXPECT_EQ(s_entered.load(), 2);
    my_log_close();
    const std::string log = harness_read_file(dir + "/log/log.log");
    EXPECT_NE(log.find("[ERROR] 创建线程 2 失败\n"), std::string::npos) << "the 0-based index: " << log;
    unsetenv("CAR_INSTALL_DIR");
    settings_load();

    s_entered = 0;
    EXPECT_EQ(thread_start_init(entries), 0);
    thread_end_close();
    EXPECT_EQ(s_entered.load(), THREAD_COUNT);
    thread_end_close(); // nothing left to join
}

} // namespace
