// Pan-tilt head 0401: pan servo on pin 2, tilt servo on pin 21, range 1024.
#pragma once

#include <cstdint>

#include "modules/drivers/model_table.h"

// pwm_PTZ_hz gives pins 21 and 2 this range (clock divisor 480, as the other models).
enum { PTZ_PWM_RANGE = 1024 };
void pwm_PTZ_hz(void);
void PTZ_pwm_init(void);
void PTZ_pwm_change(const uint8_t *valt);
// The two servos and their travel, as the model table lists them (ended by pin -1).
extern const model_servo ptz0401_servos[];
