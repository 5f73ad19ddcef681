// Motion control: the model tables and their dispatch, switch outputs and tank firing.
#pragma once

#include <cstdint>

#include "modules/outputs/device_type.h"

void device_init(int32_t code);
void device_stop(int32_t code);
void device_end_close(int32_t code);
// valt is the control triple [type, mode, val]; the drivers only read it.
void device_walk_control(int32_t code, const uint8_t *valt);
// The stop before the process ends: the model's stop and close, after which no output is
// written again, by any thread.
void device_halt(int32_t code);

// The rest values of a model for a process that did not configure it (the rest program after
// the controller ended): the model's stop operation and its plain outputs' defaults, and its
// software-PWM outputs held low. No pin is set up again, so the hardware PWM keeps its clock and
// range and only its values change. 0, or -1 (nothing written) when the code is not a model.
int device_rest(int32_t code);

// Per-model facts of the model table for a type code (g_device_type): the heartbeat ticker's
// period in ms (MODEL_DEFAULT_TICK_MS for a code no row holds), and whether the model streams
// its turret angle on every tick.
int model_tick_ms(int32_t code);
bool model_turret_stream(int32_t code);

// Switch outputs (message type 4) and the tanks' firing.
void pwm_value(int pin, int level);
void tank_shot_stop_control(int32_t code, int pin, int level);
