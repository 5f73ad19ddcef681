// Car 0101: servo-type speed controller on pin 21, steering servo on pin 2.
#pragma once

#include <cstdint>

void car0101_middle_pwm(void);
void car0101_control_change(const uint8_t *valt);
