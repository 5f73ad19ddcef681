// Firing logic of the tanks that have it: the table of firing parameters, the pin handler,
// the recoil kick on the tracks and the firing task on its worker pool.
#pragma once

#include <cstdint>

struct tank_common_config {
    int32_t id;
    int32_t back_ticks;  // recoil-kick window, in 5 ms ticks after a fire-on command
    int32_t back_gap_ms; // a fire-on gives the kick only this long after the previous pin-27 command
    int32_t back_val;    // value given to tank_shot_back for the kick
    int (*handler)(uint8_t pin, uint8_t level);
};

extern const tank_common_config tank_common_config_t[];

// 1 when the pin is not 27, else 0.
int tank_shot_back_stop(uint8_t pin, uint8_t level);
// Recoil values on the tracks (pin 2; pin 21 too on model 203); 0 is neutral.
void tank_shot_back(uint8_t value);
// Shuts the firing task and its pool down (the tanks' close operation).
void tank_thread_close(void);
