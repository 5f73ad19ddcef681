// Firing logic of the tanks that have it: the table of firing parameters, the pin handler,
// the recoil kick on the tracks and the firing task on its worker pool.
#pragma once

#include <cstdint>

// Which tracks the kick and the neutral hold write: the right one (pin 2) alone, or both (pin 21
// too, written as that model's reverse of both tracks).
enum tank_recoil_tracks { RECOIL_RIGHT_TRACK, RECOIL_BOTH_TRACKS };

// A firing kind: the model table's row of a tank with firing logic points at one.
struct tank_common_config {
    tank_recoil_tracks tracks;
    int32_t back_ticks;  // recoil-kick window, in 5 ms ticks after a fire-on command
    int32_t back_gap_ms; // a fire-on gives the kick only this long after the previous pin-27 command
    int32_t back_val;    // value given to tank_shot_back for the kick
    int (*handler)(uint8_t pin, uint8_t level);
};

// 1 when the pin is not 27, else 0.
int tank_shot_back_stop(uint8_t pin, uint8_t level);
// Recoil values on the tracks (pin 2; pin 21 too when the running model fires on both); 0 is
// neutral.
void tank_shot_back(uint8_t value);
// Shuts the firing task and its pool down (the tanks' close operation).
void tank_thread_close(void);
