// The background threads: creation order and failure, the watchdog's stops on the monotonic
// clock, and the per-tick steps of the heartbeat ticker and the camera keeper.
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
#include "modules/runtime/watchdog.h"
#include "modules/settings/settings.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/support/fake_clock.h"

namespace {

class ThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        g_heartbeat_count = 0;
        g_webrtc_index = 0;
        g_mqtt_grc = 0;
        g_device_type = 0;
    }
};

// The watchdog as its thread runs it: started at t0, woken whenever it asked to be.
class WatchdogTest : public ThreadsTest {
  protected:
    void SetUp() override {
        ThreadsTest::SetUp();
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        watchdog_start_locked(clock_.now_ms());
    }
    // The stops made until `until` (ms from the start), at the times the watchdog woke for them.
    std::vector<int64_t> stops_until(int64_t until) {
        std::vector<int64_t> at;
        for (;;) {
            int64_t next = thread_exit_time_next_ms();
            if (next - t0_ > until) return at;
            clock_.set_ms(next);
            if (thread_exit_time_tick(next)) at.push_back(next - t0_);
        }
    }
    void command_at(int64_t ms) {
        clock_.set_ms(t0_ + ms);
        watchdog_feed();
    }
    fake_clock clock_;
    const int64_t t0_ = clock_.now_ms();
};

TEST_F(WatchdogTest, FirstStop500msAfterStartThenEvery100msWhileNoCommandComes) {
    EXPECT_FALSE(watchdog_idle());
    EXPECT_FALSE(thread_exit_time_tick(t0_ + 499));
    EXPECT_EQ(stops_until(900), (std::vector<int64_t>{500, 600, 700, 800, 900}));
    EXPECT_TRUE(watchdog_idle());
}

TEST_F(WatchdogTest, TheStopFalls450msAfterTheLastCommandWhereverTheCommandFell) {
    ASSERT_EQ(WATCHDOG_STOP_AFTER_MS, 450); // inside the 400-500 ms of the fifth 100 ms tick
    for (int64_t at : {1000, 1037, 1099}) {
        SCOPED_TRACE(at);
        command_at(at);
        EXPECT_FALSE(watchdog_idle());
        EXPECT_FALSE(thread_exit_time_tick(t0_ + at + 449));
        EXPECT_EQ(stops_until(at + 650), (std::vector<int64_t>{at + 450, at + 550, at + 650}));
    }
}

TEST_F(WatchdogTest, CommandsAtMost400msApartKeepTheStopAway) {
    EXPECT_EQ(stops_until(999).size(), 5u); // at rest until the first command
    for (int64_t at = 1000; at <= 5000; at += 400) {
        int64_t slept_until = thread_exit_time_next_ms();
        command_at(at);
        // Woken for the due time it went to sleep for, or just before the new one: nothing is due.
        if (slept_until > clock_.now_ms()) {
            EXPECT_FALSE(thread_exit_time_tick(slept_until)) << at;
        }
        EXPECT_FALSE(thread_exit_time_tick(t0_ + at + 400)) << at;
        EXPECT_TRUE(stops_until(at + 399).empty()) << at;
        EXPECT_FALSE(watchdog_idle()) << at;
    }
}

TEST_F(WatchdogTest, AWatchdogWokenLateStopsAtOnceAndKeepsTheRepeatFromThen) {
    command_at(1000);
    // Woken 250 ms after the stop fell due (a loaded machine): it stops now, and then every
    // 100 ms from now rather than several times at once.
    EXPECT_TRUE(thread_exit_time_tick(t0_ + 1700));
    EXPECT_FALSE(thread_exit_time_tick(t0_ + 1750));
    EXPECT_EQ(thread_exit_time_next_ms() - t0_, 1800);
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
        camera_pass pass;
        int pause_ms;
    } cases[] = {
        {0, false, CAMERA_NOT_YET, 200},
        {0, true, CAMERA_NOT_YET, 200},
        {1, true, CAMERA_RUNNING, 1000},
        {1, false, CAMERA_OPENED, 200},
    };
    for (const auto &c : cases) {
        g_webrtc_index = c.webrtc_index;
        s_running = c.running;
        s_opened = 0;
        camera_pass pass = thread_open_browser_pass(browser_running, open_page);
        EXPECT_EQ(pass, c.pass) << c.webrtc_index << " " << c.running;
        EXPECT_EQ(s_opened, c.pass == CAMERA_OPENED ? 1 : 0);
        EXPECT_EQ(thread_open_browser_pause_ms(pass), c.pause_ms);
    }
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
    const thread_entry entries[THREAD_COUNT] = {quick_entry, quick_entry, quick_entry, quick_entry,
                                                quick_entry};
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
