// Car 0102: a motor stage that takes a direction level on plain output 26 and a duty cycle on
// hardware PWM pin 21 (0 is rest), and a steering servo on pin 2 steered as on car 0101.
#include "modules/drivers/car0102.h"

#include "modules/drivers/bands.h"
#include "modules/drivers/drive_schemes.h"
#include "modules/outputs/output.h"
#include "platform/wiringpi/wiringPi.h"

namespace {
struct duty_band {
    uint8_t upper;
    int duty;
};

// Direction high: the duty falls as val rises. val 0 is handled before the table.
// clang-format off
const duty_band k_flont[] = {
    { 49, 1000},
    { 60,  450},
    { 70,  400},
    { 90,  350},
    {110,  300},
    {130,  250},
    {150,  200},
    {160,  150},
    {170,  100},
    {190,   50},
    {200,    0},
};
// clang-format on

// Direction low: the duty rises with val; the last band jumps from 475 to 600.
// clang-format off
const duty_band k_back[] = {
    { 49,   0},
    {110, 300},
    {120, 325},
    {130, 350},
    {140, 375},
    {160, 400},
    {170, 425},
    {180, 450},
    {190, 475},
    {200, 600},
};
// clang-format on

void car0102_mode_1_flont(uint8_t val) {
    pin_value(26, 1);
    if (val == 0) {
        pin_value(26, 0);
        pwmWrite(21, 0);
        return;
    }
    if (const duty_band *b = band_of(k_flont, val)) pwmWrite(21, b->duty);
}

void car0102_mode_2_back(uint8_t val) {
    pin_value(26, 0);
    if (const duty_band *b = band_of(k_back, val)) pwmWrite(21, b->duty);
}

const wheeled_drive k_drive = {car0102_mode_1_flont, car0102_mode_2_back, 0};
} // namespace

void car0102_speed_stop(void) { wheeled_stop(k_drive); }

void car0102_speed_change(const uint8_t *valt) { wheeled_change(k_drive, valt); }
