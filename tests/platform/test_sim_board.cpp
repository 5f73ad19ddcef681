// The simulated board: pin state, the in-memory trace and the trace file.
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wiringpi/sim_board.h"
#include "platform/wiringpi/softPwm.h"
#include "platform/wiringpi/wiringPi.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_scratch_dir.h"

TEST(SimBoard, KeepsPinStateAndTracesCallsInOrder) {
    sim_board_reset();
    sim_trace_clear();
    pinMode(21, PWM_OUTPUT);
    pwmSetClock(21, 480);
    pwmSetRange(21, 1000);
    pwmWrite(21, 75);
    softPwmCreate(7, 0, 100);
    softPwmWrite(7, 50);
    pinMode(16, OUTPUT);
    digitalWrite(16, 1);

    sim_pin_state p21 = sim_pin(21);
    EXPECT_EQ(p21.mode, 2);
    EXPECT_EQ(p21.pwm_clock, 480);
    EXPECT_EQ(p21.pwm_range, 1000);
    EXPECT_EQ(p21.pwm_value, 75);
    EXPECT_EQ(sim_pin(7).soft_value, 50);
    EXPECT_EQ(sim_pin(16).level, 1);
    EXPECT_EQ(digitalRead(16), 1);

    std::vector<sim_call> t = sim_trace();
    ASSERT_EQ(t.size(), 9u);
    EXPECT_EQ(sim_call_text(t[3]).substr(sim_call_text(t[3]).find(' ') + 1), "pwmWrite 21 75");
    EXPECT_STREQ(t[8].name, "digitalRead");
    for (size_t i = 1; i < t.size(); i++) EXPECT_LE(t[i - 1].t_ns, t[i].t_ns);
}

TEST(SimBoard, UnconnectedInputReadsHigh) {
    sim_board_reset();
    pinMode(6, INPUT);
    EXPECT_EQ(digitalRead(6), 1);
    sim_set_input_level(6, 0);
    EXPECT_EQ(digitalRead(6), 0);
}

namespace {

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::vector<std::string> file_lines(const std::string &path) { return harness_read_lines(path); }

// A trace file in a fresh temporary directory; CAR_SIM_TRACE* are restored afterwards.
class SimTraceFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch.ok());
        dir = scratch.path();
        path = dir + "/trace";
    }
    void TearDown() override {
        unsetenv("CAR_SIM_TRACE");
        unsetenv("CAR_SIM_TRACE_I2C");
        unsetenv("CAR_SIM_FAIL_SETUP");
        sim_trace_file_reopen();
    }
    void trace_to(const std::string &file, const char *i2c) {
        setenv("CAR_SIM_TRACE", file.c_str(), 1);
        if (i2c) setenv("CAR_SIM_TRACE_I2C", i2c, 1);
        else unsetenv("CAR_SIM_TRACE_I2C");
        sim_trace_file_reopen();
    }
    // The calls of one run; the bus lines 0 and 1 and delayMicroseconds among them.
    static void run_calls() {
        pinMode(21, PWM_OUTPUT);
        digitalWrite(0, 1);
        pinMode(1, OUTPUT);
        delayMicroseconds(2);
        digitalRead(0);
        softPwmCreate(7, 0, 100);
        delay(1);
        pwmWrite(21, 75);
    }
    harness_scratch_dir scratch{"sim-trace"};
    std::string dir, path;
};

// "<ns> <call> <args...>" without the time stamp.
std::vector<std::string> calls_of(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) out.push_back(l.substr(l.find(' ') + 1));
    return out;
}

TEST_F(SimTraceFile, WritesEachCallAsItHappensLeavingOutTheBus) {
    sim_board_reset();
    std::ofstream(path) << "1 earlier run\n";
    trace_to(path, nullptr);
    int64_t before = monotonic_ns();
    pinMode(21, PWM_OUTPUT);
    // Appended at once: readable while the program goes on.
    ASSERT_EQ(file_lines(path).size(), 2u);
    run_calls();
    int64_t after = monotonic_ns();

    std::vector<std::string> lines = file_lines(path);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "1 earlier run") << "the file is appended to, not truncated";
    lines.erase(lines.begin());
    EXPECT_EQ(calls_of(lines),
              (std::vector<std::string>{"pinMode 21 2", "pinMode 21 2", "softPwmCreate 7 0 100", "delay 1",
                                        "pwmWrite 21 75"}));
    int64_t last = before;
    for (const std::string &l : lines) {
        long long ns = std::stoll(l.substr(0, l.find(' ')));
        EXPECT_GE(ns, last) << l;
        EXPECT_LE(ns, after) << "stamps are CLOCK_MONOTONIC: " << l;
        last = ns;
    }
}

TEST_F(SimTraceFile, BusCallsOnlyWhenAskedFor) {
    struct i2c_case {
        const char *value; // CAR_SIM_TRACE_I2C, null: unset
        size_t lines;
    };
    // clang-format off
    const i2c_case cases[] = {
        {nullptr, 4},
        {"0",     4},
        {"yes",   4},
        {"1",     8},
    };
    // clang-format on
    for (const i2c_case &ic : cases) {
        SCOPED_TRACE(ic.value ? ic.value : "unset");
        std::string file = path + (ic.value ? ic.value : "unset");
        trace_to(file, ic.value);
        run_calls();
        std::vector<std::string> calls = calls_of(file_lines(file));
        EXPECT_EQ(calls.size(), ic.lines);
        if (ic.lines == 8) {
            EXPECT_EQ(calls[1], "digitalWrite 0 1");
            EXPECT_EQ(calls[2], "pinMode 1 1");
            EXPECT_EQ(calls[3], "delayMicroseconds 2");
            EXPECT_EQ(calls[4], "digitalRead 0");
        }
    }
}

TEST_F(SimTraceFile, NoFileWithoutTheSettingAndUnopenableFileOnlyWarns) {
    unsetenv("CAR_SIM_TRACE");
    sim_trace_file_reopen();
    run_calls();
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    trace_to(dir + "/missing/trace", nullptr);
    testing::internal::CaptureStderr();
    pinMode(21, OUTPUT);
    digitalWrite(21, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open trace file " + dir + "/missing/trace"), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot open", err.find("cannot open") + 1), std::string::npos) << "said once";
    EXPECT_EQ(sim_pin(21).level, 1) << "the board works on without its trace file";
}

TEST_F(SimTraceFile, SetupFailsOnlyWhenAsked) {
    struct setup_case {
        const char *value; // CAR_SIM_FAIL_SETUP, null: unset
        int result;
    };
    // clang-format off
    const setup_case cases[] = {
        {nullptr, 0},
        {"0",     0},
        {"",      0},
        {"1",     -1},
    };
    // clang-format on
    for (const setup_case &sc : cases) {
        SCOPED_TRACE(sc.value ? sc.value : "unset");
        if (sc.value) setenv("CAR_SIM_FAIL_SETUP", sc.value, 1);
        else unsetenv("CAR_SIM_FAIL_SETUP");
        EXPECT_EQ(wiringPiSetup(), sc.result);
    }
}

TEST(SimBoard, InMemoryTraceCanLeaveOutTheBus) {
    sim_board_reset();
    sim_trace_clear();
    sim_trace_i2c(false);
    digitalWrite(0, 1);
    delayMicroseconds(1);
    digitalWrite(5, 1);
    sim_trace_i2c(true);
    digitalWrite(1, 0);
    std::vector<sim_call> t = sim_trace();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].args[0], 5);
    EXPECT_EQ(t[1].args[0], 1);
}

} // namespace
