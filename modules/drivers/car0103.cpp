// Excavator 0103: forward and reverse drive the channel on pin 2, the turns the channel on
// pin 21; a turn's sense is swapped while the last travel command was a reverse.
#include "modules/drivers/car0103.h"

#include "modules/drivers/bands.h"
#include "modules/drivers/control_state.h"
#include "platform/wiringpi/wiringPi.h"

// 0 after forward (or any travel command with val 0), 1 after reverse; stops leave it alone.
int32_t modecount_car0103 = 0;

namespace {
struct band {
    uint8_t upper;
    int right_back;  // pin 2, mode 1
    int right_flont; // pin 2, mode 2
    int lift_back;   // pin 21
    int lift_flont;  // pin 21
};

const band k_bands[] = {
    { 49, 75, 75, 75, 75},
    { 55, 71, 78, 72, 78},
    { 60, 70, 79, 71, 79},
    { 65, 70, 80, 70, 80},
    { 70, 70, 81, 69, 81},
    { 75, 69, 82, 68, 82},
    { 90, 68, 83, 67, 83},
    {100, 68, 84, 66, 84},
    {110, 66, 85, 65, 85},
    {120, 65, 86, 64, 86},
    {130, 64, 87, 63, 87},
    {140, 62, 88, 62, 88},
    {150, 60, 89, 61, 89},
    {160, 59, 90, 60, 90},
    {170, 58, 91, 59, 91},
    {180, 57, 92, 58, 92},
    {190, 56, 93, 57, 93},
    {200, 55, 94, 56, 94},
};

void mode_car0103_right_back(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(2, b->right_back);
}

void mode_car0103_right_flont(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(2, b->right_flont);
}

void mode_car0103_lift_back(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(21, b->lift_back);
}

void mode_car0103_lift_flont(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(21, b->lift_flont);
}
} // namespace

void car0103_middle(void) {
    pwmWrite(21, 75);
    pwmWrite(2, 75);
}

void car0103_change(const uint8_t *valt) {
    uint8_t mode = valt[1];
    uint8_t val = valt[2];
    if (mode == 1) {
        mode_car0103_right_back(val);
        modecount_car0103 = 0;
    } else if (mode == 2) {
        mode_car0103_right_flont(val);
        modecount_car0103 = 1;
    }
    if ((mode == 1 || mode == 2) && val == 0) modecount_car0103 = 0;

    uint8_t t = (uint8_t)(val + 25);
    if (mode == 3) {
        if (modecount_car0103 == 0) mode_car0103_lift_back(t);
        else if (modecount_car0103 == 1) mode_car0103_lift_flont(t);
    } else if (mode == 4) {
        if (modecount_car0103 == 0) mode_car0103_lift_flont(t);
        else if (modecount_car0103 == 1) mode_car0103_lift_back(t);
    }
}

void car0103_state_reset(void) { modecount_car0103 = 0; }
