// Steering of the wheeled cars: the band tables from a command's value to a servo angle, and
// the angle-to-count conversion of the steering servo on hardware PWM pin 2.
#pragma once

#include <cstdint>

// Angle for a left (mode 3) or right (mode 4) command with val; false above the last band.
bool car_steering_left_angle(uint8_t val, int *angle);
bool car_steering_right_angle(uint8_t val, int *angle);
// PWM count for a steering angle in degrees (clamped to 0 ... 180), range 1000 over 20 ms.
int car_steering_count(int angle);
// Sets the steering servo on pin 2 to the angle.
void car_steering_write(int angle);
