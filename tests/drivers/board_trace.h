// Helpers of the control tests: a fresh board and driver state, and the board's trace as
// text ("pwmWrite 21 75"), so expected calls read like the tables they come from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/drivers/control.h"
#include "modules/drivers/testing.h"
#include "modules/outputs/output.h"
#include "platform/wiringpi/sim_board.h"
#include "platform/wiringpi/wiringPi.h"
#include "tests/support/log_capture.h"

typedef std::vector<std::string> calls;

// The recorded calls since the last start_recording, without their times.
inline calls board_calls(void) {
    calls out;
    for (const sim_call &c : sim_trace()) {
        std::string s = c.name;
        for (int i = 0; i < c.nargs; i++) s += " " + std::to_string(c.args[i]);
        out.push_back(s);
    }
    return out;
}

inline void start_recording(void) {
    sim_trace_clear();
    log_records_clear();
}

// Board, registries, drivers' memory and logs as at process start.
inline void fresh_controller(void) {
    sim_board_reset();
    control_state_reset();
    g_device_type = 0;
    start_recording();
}

// One drive command through the dispatcher.
inline void drive(int32_t model, uint8_t mode, uint8_t val) {
    const uint8_t valt[3] = {3, mode, val};
    device_walk_control(model, valt);
}
