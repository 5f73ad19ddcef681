// Car 0101: an electronic speed controller of the servo kind on hardware PWM pin 21 (75 is
// neutral, forward below it, reverse above) and a steering servo on pin 2.
#include "modules/drivers/car0101.h"

#include "modules/drivers/bands.h"
#include "modules/drivers/drive_schemes.h"
#include "platform/wiringpi/wiringPi.h"

namespace {
struct motor_band {
    uint8_t upper;
    int flont; // mode 1
    int back;  // mode 2
};

// Reverse 101-110 continues the 91-100 band at 80: the reverse table had no value there, and
// 80 keeps the speed rising monotonically without anticipating the 111-120 step.
// clang-format off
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
// clang-format on

void car0101_mode_1_flont(uint8_t val) {
    if (const motor_band *b = band_of(k_motor, val)) pwmWrite(21, b->flont);
}

void car0101_mode_2_back(uint8_t val) {
    if (const motor_band *b = band_of(k_motor, val)) pwmWrite(21, b->back);
}

const wheeled_drive k_drive = {car0101_mode_1_flont, car0101_mode_2_back, 75};
} // namespace

void car0101_middle_pwm(void) { wheeled_stop(k_drive); }

void car0101_control_change(const uint8_t *valt) { wheeled_change(k_drive, valt); }
