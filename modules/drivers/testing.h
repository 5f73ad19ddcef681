// For tests only, never included by the controller: what the motion drivers remember between
// commands, the seams the tests replace, and the return of it all to its state at process start.
#pragma once

#include <cstdint>

#include "modules/outputs/testing.h"

// The remembered directions of the excavator and of tank 0202: 0 forward or stopped, 1 reverse.
int32_t car0103_modecount(void);
int32_t tank0202_modecount(void);

// The pan-tilt head's PWM value for an angle (clamped to 0 ... 270), and its stored angles.
int ptz0401_pwm_value(int angle);
int32_t ptz0401_pan(void);
int32_t ptz0401_tilt(void);
void ptz0401_set_angles(int32_t pan, int32_t tilt);

// Where the turret end stops read the turret zone; null restores angele_limit.
void switch_outputs_zone_reader(int (*read)(void));

// Whether a firing window is open (the firing task polls) or not (it sleeps).
bool tank_shot_window_open(void);
// Monotonic ms of the start of the last pin command and of the end of the last pin-27 command.
int64_t tank_shot_time_start(void);
int64_t tank_shot_time_end(void);
void tank_shot_set_time_end(int64_t ms);
// Monotonic ms of the fire-on command that opened the last firing window; 0 before any.
int64_t tank_shot_fire_on_ms(void);

void car0103_state_reset(void);
void tank0202_state_reset(void);
void tank0203_state_reset(void);
void tank0206_state_reset(void);
void ptz0401_state_reset(void);
// Ends the firing task and its pool and forgets the firing state.
void tank_shot_state_reset(void);

// Everything above back to process start (g_device_type is the caller's to reset).
inline void control_state_reset(void) {
    output_registry_reset();
    car0103_state_reset();
    tank0202_state_reset();
    tank0203_state_reset();
    tank0206_state_reset();
    ptz0401_state_reset();
    tank_shot_state_reset();
}
