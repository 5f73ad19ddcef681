// Runs drive commands on a freshly configured model and returns the board calls of the last.
#pragma once

#include <vector>

#include "tests/drivers/board_trace.h"

struct drive_cmd {
    uint8_t mode;
    uint8_t val;
};

// Configures the model, applies the commands of before (and a watchdog stop after them when
// stop_after is set), then records the calls of cmd alone.
inline calls drive_after(int32_t model, const std::vector<drive_cmd> &before, drive_cmd cmd,
                         bool stop_after = false) {
    sim_board_reset();
    control_state_reset();
    device_init(model);
    for (const drive_cmd &b : before) drive(model, b.mode, b.val);
    if (stop_after) device_stop(model);
    start_recording();
    drive(model, cmd.mode, cmd.val);
    return board_calls();
}

inline calls pwm_write(int pin, int value) {
    return {"pwmWrite " + std::to_string(pin) + " " + std::to_string(value)};
}
