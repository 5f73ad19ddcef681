// The remembered state of the motion drivers and the output registries, for tests: what the
// drivers keep between commands, and how to return it to its state at process start.
#pragma once

#include <cstdint>

#include "modules/outputs/output.h"

extern int32_t modecount_car0103;
extern int32_t g_modecount_tank0202;
extern float Initial_value;
extern int32_t val_change;
extern int32_t val_up_down;

// The pan-tilt head's PWM value for an angle (clamped to 0 ... 270).
int ptz0401_pwm_value(int angle);

// Where the turret end stops read the turret zone (angele_limit unless a test replaces it).
extern int (*g_turret_zone_read)(void);
// Whether a firing window is open (the firing task polls) or not (it sleeps).
bool tank_shot_window_open(void);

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
