// Car 0101: an electronic speed controller of the servo kind on hardware PWM pin 21 (75 is
// neutral, forward below it, reverse above) and a steering servo on pin 2.
#include "modules/drivers/car0101.h"

#include "modules/drivers/bands.h"
#include "modules/drivers/car_steering.h"
#include "platform/wiringpi/wiringPi.h"

namespace {
struct motor_band {
    uint8_t upper;
    int flont; // mode 1
    int back;  // mode 2
};

// Reverse 101-110 continues the 91-100 band at 80: the reverse table had no value there, and
// 80 keeps the speed rising monotonically without anticipating the 111-120 step.
const motor_band k_motor[] = {
    { 49, 75, 75},
    { 55, 71, 76},
    { 60, 70, 77},
    { 65, 70, 77},
    { 70, 70, 78},
    { 75, 69, 78},
    { 90, 68, 79},
    {100, 68, 80},
    {110, 66, 80},
    {120, 65, 81},
    {130, 64, 82},
    {140, 62, 83},
    {150, 60, 84},
    {160, 59, 85},
    {170, 58, 86},
    {180, 57, 87},
    {190, 56, 88},
    {200, 55, 89},
};

void car_calculate_L_R(int angle) { pwmWrite(2, car_steering_count(angle)); }

void car0101_mode_1_flont(uint8_t val) {
    if (const motor_band *b = band_of(k_motor, val)) pwmWrite(21, b->flont);
}

void car0101_mode_2_back(uint8_t val) {
    if (const motor_band *b = band_of(k_motor, val)) pwmWrite(21, b->back);
}

void car0101_mode_3_left(uint8_t val) {
    int angle;
    if (car_steering_left_angle(val, &angle)) car_calculate_L_R(angle);
}

void car0101_mode_4_right(uint8_t val) {
    int angle;
    if (car_steering_right_angle(val, &angle)) car_calculate_L_R(angle);
}
} // namespace

void car0101_middle_pwm(void) {
    pwmWrite(21, 75);
    car_calculate_L_R(90);
}

void car0101_control_change(const uint8_t *valt) {
    uint8_t mode = valt[1];
    uint8_t val = valt[2];
    switch (mode) {
    case 1: car0101_mode_1_flont(val); break;
    case 2: car0101_mode_2_back(val); break;
    case 3: car0101_mode_3_left(val); break;
    case 4: car0101_mode_4_right(val); break;
    default: break;
    }
}
