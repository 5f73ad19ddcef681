// Every board call, log line and printed value of the motion drivers, compared with a recorded
// trace: each model's set-up, stop and close, every mode (0 to 6 and 255) with every val after
// sequences that set the remembered state, a long mixed sequence per model, the recoil values and
// the switch outputs. The recording was taken from the drivers as the models were tuned; a
// rewrite of the drivers must reproduce it call for call.
//
// To record it again after a deliberate change of behaviour:
//   CAR_DRIVE_TRACE_RECORD=1 build/tests/drivers/test_drive_trace
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "modules/drivers/tank_shot.h"
#include "modules/sensors/sensors.h"
#include "modules/settings/settings.h"
#include "tests/drivers/driver_runner.h"
#include "tests/support/test_files.h"

namespace {

// One board call in short form: p21=75 (pwmWrite), d26=1 (digitalWrite), s27=0 (softPwmWrite);
// any other call by its name and arguments.
std::string short_call(const sim_call &c) {
    const std::string name = c.name;
    const char *tag = name == "pwmWrite"       ? "p"
                      : name == "digitalWrite" ? "d"
                      : name == "softPwmWrite" ? "s"
                                               : nullptr;
    if (tag && c.nargs == 2) return tag + std::to_string(c.args[0]) + "=" + std::to_string(c.args[1]);
    std::string s = name;
    for (int i = 0; i < c.nargs; i++) s += (i ? "," : "(") + std::to_string(c.args[i]);
    return s + (c.nargs ? ")" : "()");
}

const char *const k_levels[] = {"debug", "info", "notice", "warn", "error", "fatal"};

// The board calls and log records since the last start_recording, then what was printed.
std::string recorded(const std::string &printed = "") {
    std::string out;
    for (const sim_call &c : sim_trace()) out += (out.empty() ? "" : ",") + short_call(c);
    for (const log_record &r : log_records())
        out += (out.empty() ? "" : ",") + std::string("log-") + k_levels[r.level] + "[" + r.text + "]";
    if (!printed.empty()) {
        std::string p = printed;
        for (char &ch : p)
            if (ch == '\n') ch = '/';
        out += (out.empty() ? "" : ",") + std::string("print[") + p + "]";
    }
    return out.empty() ? "none" : out;
}

const int32_t k_models[] = {101, 102, 103, 104, 202, 203, 206, 401};
const uint8_t k_modes[] = {0, 1, 2, 3, 4, 5, 6, 255};

struct prefix {
    const char *name;
    std::vector<drive_cmd> before;
    bool stop_after;
};

// n times a, then m times b.
std::vector<drive_cmd> repeated(drive_cmd a, int n, drive_cmd b, int m) {
    std::vector<drive_cmd> v((size_t)n, a);
    v.insert(v.end(), (size_t)m, b);
    return v;
}

// Sequences that leave each kind of remembered state: direction, moving or stopped, stored
// servo angles at and off their limits.
// clang-format off
const prefix k_prefixes[] = {
    {"fresh",       {},                               false},
    {"forward",     {{1, 100}},                       false},
    {"reverse",     {{2, 100}},                       false},
    {"reverse+stop", {{2, 100}},                      true},
    {"reverse,0",   {{2, 100}, {2, 0}},               false},
    {"forward,turn", {{1, 100}, {3, 100}},            false},
    {"up,right",    repeated({1, 1}, 10, {3, 1}, 25), false},
    {"down,left",   repeated({2, 1}, 10, {4, 1}, 25), false},
};
// clang-format on

// A freshly configured model after the prefix's commands (and a watchdog stop).
void prepare(int32_t model, const prefix &p) {
    sim_board_reset();
    control_state_reset();
    device_init(model);
    for (const drive_cmd &b : p.before) drive(model, b.mode, b.val);
    if (p.stop_after) device_stop(model);
}

// Runs of equal recordings, as "from-to what;" for each run of 0 ... 255.
std::string runs(const std::vector<std::string> &by_value) {
    std::string out;
    size_t from = 0;
    for (size_t v = 1; v <= by_value.size(); v++) {
        if (v < by_value.size() && by_value[v] == by_value[from]) continue;
        out += " " + std::to_string(from) + "-" + std::to_string(v - 1) + " " + by_value[from] + ";";
        from = v;
    }
    return out;
}

// One line per model, prefix and mode: the recording of each val, in runs.
void drive_line(std::ostringstream &out, int32_t model, const prefix &p, uint8_t mode) {
    std::vector<std::string> by_val;
    for (int val = 0; val <= 255; val++) {
        // Only the pan-tilt head prints.
        const bool prints = model == 401;
        if (prints) testing::internal::CaptureStdout();
        prepare(model, p);
        if (prints) testing::internal::GetCapturedStdout();
        start_recording();
        if (prints) testing::internal::CaptureStdout();
        drive(model, mode, (uint8_t)val);
        by_val.push_back(recorded(prints ? testing::internal::GetCapturedStdout() : ""));
    }
    out << model << " after " << p.name << ", mode " << (int)mode << ":" << runs(by_val) << "\n";
}

// A fixed pseudo-random mix of commands and stops, each with its recording.
void mixed_sequence(std::ostringstream &out, int32_t model) {
    uint32_t seed = 12345u + (uint32_t)model;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    sim_board_reset();
    control_state_reset();
    device_init(model);
    for (int i = 0; i < 300; i++) {
        start_recording();
        testing::internal::CaptureStdout();
        std::string what;
        if (next(10) == 0) {
            device_stop(model);
            what = "stop";
        } else {
            const uint8_t mode = next(6) == 0 ? k_modes[next(8)] : (uint8_t)(1 + next(4));
            const uint8_t val = next(5) == 0 ? (uint8_t)0 : (uint8_t)next(256);
            drive(model, mode, val);
            what = "mode " + std::to_string(mode) + " val " + std::to_string(val);
        }
        std::string printed = testing::internal::GetCapturedStdout();
        out << model << " mixed " << i << " " << what << ": " << recorded(printed) << "\n";
    }
}

int g_zone = 0;
int fixed_zone(void) { return g_zone; }

std::string whole_trace(void) {
    std::ostringstream out;
    for (int32_t model : k_models) {
        fresh_controller();
        testing::internal::CaptureStdout();
        device_init(model);
        out << model << " init: " << recorded(testing::internal::GetCapturedStdout()) << "\n";
        start_recording();
        device_stop(model);
        out << model << " stop: " << recorded() << "\n";
        start_recording();
        device_end_close(model);
        out << model << " close: " << recorded() << "\n";
    }
    for (int32_t model : k_models)
        for (const prefix &p : k_prefixes)
            for (uint8_t mode : k_modes) drive_line(out, model, p, mode);
    for (int32_t model : k_models) mixed_sequence(out, model);

    // The recoil values, with no firing row, with 202's and with 203's.
    for (int32_t row : {0, 202, 203}) {
        fresh_controller();
        if (row) device_init(row);
        if (row) tank_shot_stop_control(row, 5, 0);
        std::vector<std::string> by_value;
        for (int v = 0; v <= 255; v++) {
            start_recording();
            tank_shot_back((uint8_t)v);
            by_value.push_back(recorded());
        }
        out << "recoil row " << row << ":" << runs(by_value) << "\n";
    }

    // The switch outputs of every model, for each turret zone the end stops could read.
    const double shot_speed = g_shot_speed_value;
    g_shot_speed_value = 0.5;
    switch_outputs_zone_reader(fixed_zone);
    for (int zone : {0, 1, 2}) {
        g_zone = zone;
        for (int32_t model : {0, 101, 102, 103, 104, 202, 203, 206, 401}) {
            out << "switch model " << model << " zone " << zone << ":";
            for (int pin = 0; pin <= 30; pin++)
                for (int level : {-1, 0, 1, 2}) {
                    fresh_controller();
                    if (model) device_init(model);
                    start_recording();
                    pwm_value(pin, level);
                    const std::string r = recorded();
                    if (r != "none") out << " " << pin << "," << level << " " << r << ";";
                }
            out << "\n";
        }
    }
    switch_outputs_zone_reader(angele_limit);
    g_shot_speed_value = shot_speed;
    fresh_controller();
    return out.str();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(DriveTrace, EveryModelWritesWhatItsRecordingSays) {
    const std::string path = CAR_DRIVE_TRACE_FILE;
    const std::string now = whole_trace();
    if (getenv("CAR_DRIVE_TRACE_RECORD")) {
        test_write_file(path, now);
        GTEST_SKIP() << "recorded " << path;
    }
    const std::vector<std::string> want = lines_of(test_read_file(path));
    const std::vector<std::string> got = lines_of(now);
    ASSERT_FALSE(want.empty()) << "no recording at " << path;
    int shown = 0;
    for (size_t i = 0; i < want.size() && i < got.size() && shown < 10; i++) {
        if (want[i] == got[i]) continue;
        ADD_FAILURE() << "line " << i + 1 << "\n want: " << want[i] << "\n  got: " << got[i];
        shown++;
    }
    EXPECT_EQ(want.size(), got.size());
}

} // namespace
