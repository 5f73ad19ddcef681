// Switch outputs and tank firing: duties and logs per model, the turret end stops, and the
// firing task's recoil kick and neutral hold against the simulated board's trace. The tests
// hold the monotonic clock and move it through the firing window themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "modules/drivers/tank_shot.h"
#include "modules/runtime/core.h"
#include "modules/runtime/sys.h"
#include "modules/sensors/sensors.h"
#include "modules/settings/settings.h"
#include "tests/drivers/board_trace.h"
#include "tests/harness/harness_poll.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

// Zone readings the end stops get, in order; 0 once the script runs out.
std::vector<int> g_zones;
int g_zone_reads = 0;
int scripted_zone(void) {
    int z = g_zone_reads < (int)g_zones.size() ? g_zones[g_zone_reads] : 0;
    g_zone_reads++;
    return z;
}

// A pin command as the dispatcher runs it: plain output, software PWM, then the firing logic.
void pin_command(int32_t model, int pin, int level) {
    pin_value(pin, level);
    pwm_value(pin, level);
    tank_shot_stop_control(model, pin, level);
}

int count_of(const calls &cs, const std::string &text) { return (int)std::count(cs.begin(), cs.end(), text); }

bool has_log_starting(log_level level, const std::string &prefix) {
    for (const log_record &r : log_records())
        if (r.level == level && r.text.rfind(prefix, 0) == 0) return true;
    return false;
}

// Polls for up to ten seconds.
template <typename F>
bool eventually(F f) {
    return harness_wait_until(f, 10000, 5);
}

bool trace_gets(const std::string &text) {
    return eventually([&] { return count_of(board_calls(), text) > 0; });
}

class Switching : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_controller();
        g_zones.clear();
        g_zone_reads = 0;
        switch_outputs_zone_reader(scripted_zone);
        g_shot_speed_value = 0.5;
    }
    void TearDown() override {
        control_state_reset();
        switch_outputs_zone_reader(angele_limit);
        g_shot_speed_value = 0.5;
    }
    void model(int32_t code) {
        device_init(code);
        start_recording();
    }

    fake_clock clock_; // held still: the firing window moves only with tick()
};

TEST_F(Switching, DutiesLogsAndEndStopReadsPerModel) {
    struct {
        int32_t model;
        int pin;
        std::vector<int> zones;
        calls writes;
        std::vector<std::string> logs;
        int zone_reads;
        // clang-format off
    } const cases[] = {
        {202, 27, {},     {"softPwmWrite 27 50"},                                        {},         0},
        {202, 24, {0, 0}, {"softPwmWrite 24 35"},                                        {"pwm:24"}, 2},
        {202, 5,  {1, 0}, {"softPwmWrite 5 35", "softPwmWrite 5 0"},                     {"pwm:5"},  2},
        {203, 27, {},     {"softPwmWrite 27 50"},                                        {},         0},
        {203, 5,  {1, 1}, {"softPwmWrite 5 30", "softPwmWrite 5 0"},                     {"pwm:5"},  2},
        {203, 7,  {1, 1}, {"softPwmWrite 7 30", "softPwmWrite 5 0"},                     {"pwm:7"},  2},
        {203, 7,  {2, 2}, {"softPwmWrite 7 30", "softPwmWrite 7 0"},                     {"pwm:7"},  2},
        // Two fresh readings: a turret moving from zone 1 into zone 2 between them.
        {203, 26, {1, 2}, {"softPwmWrite 26 30", "softPwmWrite 5 0", "softPwmWrite 7 0"}, {"pwm:26"}, 2},
        {206, 27, {},     {"softPwmWrite 27 45"},                                        {},         0},
        {206, 5,  {1, 1}, {"softPwmWrite 5 35"},                                         {"pwm:5"},  0},
        {401, 27, {},     {"softPwmWrite 27 50"},                                        {"pwm:27,50"}, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + " pin " + std::to_string(c.pin));
        fresh_controller();
        g_zones = c.zones;
        g_zone_reads = 0;
        model(c.model);
        pwm_value(c.pin, 1);
        EXPECT_EQ(c.writes, board_calls());
        std::vector<std::string> logs;
        for (const log_record &r : log_records()) {
            EXPECT_EQ(LOG_DEBUG, r.level);
            logs.push_back(r.text);
        }
        EXPECT_EQ(c.logs, logs);
        EXPECT_EQ(c.zone_reads, g_zone_reads);
    }
}

TEST_F(Switching, OffIgnoredAndDefaultDuties) {
    model(202);
    struct {
        int pin, level;
        calls writes;
        std::vector<std::string> logs;
        // clang-format off
    } const cases[] = {
        {27, 0, {"softPwmWrite 27 0"}, {"pwm:27,0"}},
        {5, 0, {"softPwmWrite 5 0"}, {"pwm:5,0"}},
        {5, 2, {}, {}},
        {6, 1, {}, {}},  // a plain output
        {21, 1, {}, {}}, // a hardware channel
        {0, 1, {}, {}},
    };
    // clang-format on
    for (const auto &c : cases) {
        start_recording();
        pwm_value(c.pin, c.level);
        EXPECT_EQ(c.writes, board_calls()) << c.pin << "," << c.level;
        std::vector<std::string> logs;
        for (const log_record &r : log_records()) logs.push_back(r.text);
        EXPECT_EQ(c.logs, logs) << c.pin << "," << c.level;
    }
    // A model without its own duties: the setting, truncated (0.29 x 100 is 28.999...).
    fresh_controller();
    model(401);
    g_shot_speed_value = 0.29;
    pwm_value(27, 1);
    EXPECT_EQ((calls{"softPwmWrite 27 28"}), board_calls());
    EXPECT_EQ(1, log_count(LOG_DEBUG, "pwm:27,28"));
    // ... and another output of such a model logs the duty, then the pin.
    const int extra[] = {24, -1};
    init_gpiopwm(extra);
    start_recording();
    g_shot_speed_value = 0.5;
    pwm_value(24, 1);
    EXPECT_EQ((calls{"softPwmWrite 24 50"}), board_calls());
    ASSERT_EQ(2u, log_records().size());
    EXPECT_EQ("pwm:24,50", log_records()[0].text);
    EXPECT_EQ("pwm:24", log_records()[1].text);
}

TEST_F(Switching, ModelsWithoutFiringLogicSayNotFound) {
    for (int32_t code : {206, 101, 401, 0}) {
        fresh_controller();
        model(code);
        pin_command(code, 27, 1);
        EXPECT_EQ(1, log_count(LOG_ERROR, "Error: Device stop ID " + std::to_string(code) + " not found!"));
        EXPECT_FALSE(tank_shot_window_open());
        EXPECT_EQ(0, tank_shot_fire_on_ms()) << "no window was opened";
    }
}

TEST(FiringTable, RowsAreUniqueCompleteAndEndWithTheSentinel) {
    std::vector<int32_t> ids;
    const tank_common_config *row = tank_common_config_t;
    for (; row->id != -1; row++) {
        EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), row->id));
        ids.push_back(row->id);
        EXPECT_NE(nullptr, row->handler);
        EXPECT_EQ(15, row->back_ticks);
        EXPECT_EQ(200, row->back_gap_ms);
        EXPECT_EQ(80, row->back_val);
    }
    EXPECT_EQ((std::vector<int32_t>{202, 203}), ids);
    EXPECT_EQ(nullptr, row->handler);
}

class Firing : public Switching {
  protected:
    // A fire-on command; the window's ticks count from the clock's time of it.
    void fire(int32_t model) {
        pin_command(model, 27, 1);
        fired_ms_ = clock_.now_ms();
    }
    // Moves the clock to tick t of the window (5 ms each) and waits until the task has polled at
    // least once at that time.
    void tick(int32_t t) {
        clock_.set_ms(fired_ms_ + 5 * t);
        std::this_thread::sleep_for(10ms);
    }
    // Writes the task makes while the counter stays at t, over a short while.
    calls writes_at(int32_t t) {
        tick(t);
        start_recording();
        std::this_thread::sleep_for(20ms);
        return board_calls();
    }
    // Writes the task makes while the counter stays at t, once it has made at least n (waiting
    // as long as a loaded machine may need). Recording may start between the two writes of one
    // poll, so the first write seen can be the second of a pair.
    calls held_at(int32_t t, size_t n) {
        tick(t);
        start_recording();
        eventually([n] { return board_calls().size() >= n; });
        return board_calls();
    }
    // Makes the previous pin-27 command end this long ago.
    void previous_pin27_ended(int64_t ms_ago) { tank_shot_set_time_end(clock_.now_ms() - ms_ago); }

    int64_t fired_ms_ = 0;
};

TEST_F(Firing, FirstFireOnKicksOnceThenHoldsNeutralFromTick16To44On0202) {
    model(202);
    fire(202);
    EXPECT_EQ(clock_.now_ms(), tank_shot_fire_on_ms());
    EXPECT_EQ(1, log_count(LOG_DEBUG, "线程池打开"));
    ASSERT_TRUE(trace_gets("pwmWrite 2 81"));
    EXPECT_TRUE(eventually([] { return has_log_starting(LOG_DEBUG, "操作耗时: "); }));
    calls fired = board_calls();
    EXPECT_EQ("softPwmWrite 27 50", fired[0]);
    EXPECT_EQ(0, count_of(fired, "pwmWrite 21 69")); // the left track only on 0203
    // Inside the kick window: no second kick and no hold.
    EXPECT_TRUE(writes_at(15).empty());
    for (int32_t t : {16, 30, 44}) {
        calls held = held_at(t, 3);
        EXPECT_LT(0, count_of(held, "pwmWrite 2 75")) << t;
        EXPECT_EQ((size_t)count_of(held, "pwmWrite 2 75"), held.size()) << t;
    }
    tick(45);
    EXPECT_TRUE(eventually([] { return !tank_shot_window_open(); }));
    EXPECT_TRUE(writes_at(45).empty());
    EXPECT_TRUE(writes_at(16).empty()); // a closed window stays closed until the next fire-on
}

TEST_F(Firing, KickAndHoldDriveBothTracksOn0203LeftFirst) {
    model(203);
    fire(203);
    ASSERT_TRUE(trace_gets("pwmWrite 2 81"));
    calls fired = board_calls();
    auto kick = std::find(fired.begin(), fired.end(), "pwmWrite 21 69");
    ASSERT_NE(fired.end(), kick);
    ASSERT_NE(fired.end(), kick + 1);
    EXPECT_EQ("pwmWrite 2 81", *(kick + 1));
    calls held = held_at(20, 5);
    ASSERT_LE(5u, held.size());
    // Pairs of pin 2 then pin 21, whichever write recording began with.
    const size_t first = held[0] == "pwmWrite 2 75" ? 0 : 1;
    for (size_t i = first; i + 1 < held.size(); i += 2) {
        EXPECT_EQ("pwmWrite 2 75", held[i]) << i;
        EXPECT_EQ("pwmWrite 21 75", held[i + 1]) << i;
    }
    EXPECT_EQ(held.size(), (size_t)(count_of(held, "pwmWrite 2 75") + count_of(held, "pwmWrite 21 75")));
}

TEST_F(Firing, ASecondFireOn150msLaterRestartsTheWindowWithoutAKick) {
    model(202);
    fire(202);
    ASSERT_TRUE(trace_gets("pwmWrite 2 81"));
    tick(30); // holding
    previous_pin27_ended(150);
    start_recording();
    fire(202);
    EXPECT_EQ(clock_.now_ms(), tank_shot_fire_on_ms()) << "the window starts again";
    std::this_thread::sleep_for(20ms);
    calls after = board_calls();
    EXPECT_EQ(0, count_of(after, "pwmWrite 2 81"));
    EXPECT_TRUE(tank_shot_window_open());
    EXPECT_LT(0, count_of(held_at(16, 1), "pwmWrite 2 75"));
    EXPECT_EQ(0, log_count(LOG_DEBUG, "线程池打开")); // the task is started once only
}

TEST_F(Firing, AFireOnMoreThan200msAfterThePreviousPin27CommandKicksAgain) {
    model(202);
    fire(202);
    ASSERT_TRUE(trace_gets("pwmWrite 2 81"));
    tick(45);
    ASSERT_TRUE(eventually([] { return !tank_shot_window_open(); }));
    previous_pin27_ended(250);
    start_recording();
    log_records_clear();
    fire(202);
    ASSERT_TRUE(trace_gets("pwmWrite 2 81"));
    ASSERT_TRUE(eventually([] { return has_log_starting(LOG_DEBUG, "操作耗时: "); }));
    // The logged gap is the time since the previous pin-27 command.
    for (const log_record &r : log_records()) {
        if (r.text.rfind("操作耗时: ", 0) != 0) continue;
        long long gap = atoll(r.text.c_str() + strlen("操作耗时: "));
        EXPECT_GE(gap, 250);
        EXPECT_LT(gap, 60000);
        EXPECT_EQ(" 毫秒", r.text.substr(r.text.size() - strlen(" 毫秒")));
    }
}

TEST_F(Firing, FireOffIsNeutralAtOnceAndKeepsTheTickCounter) {
    model(203);
    tick(30);
    pin_command(203, 27, 0);
    EXPECT_EQ((calls{"softPwmWrite 27 0", "pwmWrite 2 75", "pwmWrite 21 75"}), board_calls());
    EXPECT_EQ(1, log_count(LOG_DEBUG, "pwm:27,0"));
    EXPECT_EQ(0, tank_shot_fire_on_ms()) << "a fire-off opens no window";
    EXPECT_FALSE(tank_shot_window_open());
}

TEST_F(Firing, AFireOnRightAfterAFireOffGivesNoKickButStillHolds) {
    model(202);
    // The first pin-27 command of the run is a fire-off: a later fire-on still starts the task.
    pin_command(202, 27, 0);
    fire(202);
    EXPECT_EQ(1, log_count(LOG_DEBUG, "线程池打开"));
    EXPECT_TRUE(writes_at(5).empty());
    EXPECT_LT(0, count_of(held_at(16, 1), "pwmWrite 2 75"));
    EXPECT_EQ(0, count_of(board_calls(), "pwmWrite 2 81"));
    EXPECT_FALSE(has_log_starting(LOG_DEBUG, "操作耗时"));
}

TEST_F(Firing, OtherPinsOnlyStampTheCommandStart) {
    model(202);
    g_zones = {0, 0};
    pin_command(202, 5, 1);
    EXPECT_LT(0, tank_shot_time_start());
    EXPECT_EQ(0, tank_shot_time_end());
    EXPECT_EQ(1, log_count(LOG_DEBUG, "非27引脚"));
    EXPECT_FALSE(tank_shot_window_open());
    EXPECT_EQ(0, tank_shot_fire_on_ms());
    EXPECT_EQ((calls{"softPwmWrite 5 35"}), board_calls());
}

TEST_F(Firing, CloseEndsTheTaskAndThePool) {
    model(202);
    fire(202);
    ASSERT_TRUE(trace_gets("pwmWrite 2 81"));
    tick(20);
    device_end_close(202); // joins the task: a hang fails through the test's time-out
    EXPECT_TRUE(writes_at(30).empty());
    device_end_close(202); // nothing left to close
    EXPECT_TRUE(log_records().size() < 10);
}

// End stops against the simulated converter: turret angle from input 2 (5 V is 360 degrees).
class EndStops : public Switching {
  protected:
    void SetUp() override {
        Switching::SetUp();
        switch_outputs_zone_reader(angele_limit);
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
        setenv("CAR_SIM_SENSORS", (dir_ + "/sensors").c_str(), 1);
        sim_devices_install();
        ASSERT_EQ(0, softiic_init());
        model(203);
    }
    void TearDown() override {
        unsetenv("CAR_SIM_SENSORS");
        Switching::TearDown();
    }
    void volts(const char *text) {
        std::ofstream(dir_ + "/sensors", std::ios::trunc) << "adc2=" << text << "\n";
    }
    calls softpwm_writes() {
        calls out;
        for (const std::string &c : board_calls())
            if (c.rfind("softPwmWrite", 0) == 0) out.push_back(c);
        return out;
    }
    harness_scratch_dir scratch_{"car-endstops"};
    std::string dir_;
};

TEST_F(EndStops, TurretZonesFromTheConverter) {
    struct {
        const char *volts;
        const char *angle;
        int pin;
        calls writes;
        // clang-format off
    } const cases[] = {
        {"2.3611875", "170.01", 5, {"softPwmWrite 5 30", "softPwmWrite 5 0"}},
        {"2.3611875", "170.01", 7, {"softPwmWrite 7 30", "softPwmWrite 5 0"}},
        {"2.5125", "180.9", 7, {"softPwmWrite 7 30", "softPwmWrite 5 0"}},
        {"2.514", "181.01", 7, {"softPwmWrite 7 30", "softPwmWrite 7 0"}},
        {"2.514", "181.01", 5, {"softPwmWrite 5 30", "softPwmWrite 7 0"}},
        {"1.25", "90", 5, {"softPwmWrite 5 30"}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.angle) + " degrees, pin " + std::to_string(c.pin));
        volts(c.volts);
        start_recording();
        pwm_value(c.pin, 1);
        EXPECT_EQ(c.writes, softpwm_writes());
    }
}

} // namespace
