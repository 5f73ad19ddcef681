// Tank 0206: laid out as 0202 with gentler bands, a turn offset of 10 and the senses of the
// two turn modes swapped.
#include "modules/drivers/tank0206.h"

#include "modules/drivers/bands.h"
#include "modules/drivers/control_state.h"
#include "platform/wiringpi/wiringPi.h"

namespace {
// 0 after forward (or any travel command with val 0), 1 after reverse; stops leave it alone.
int32_t modecount_tank0206 = 0;

struct band {
    uint8_t upper;
    int lift_flont;  // pin 21
    int lift_back;   // pin 21
    int right_flont; // pin 2
    int right_back;  // pin 2
};

// The last band jumps by three steps, and the right reverse column ends at 55, not 56.
const band k_bands[] = {
    { 49, 75, 75, 75, 75},
    { 55, 76, 74, 76, 74},
    { 60, 77, 73, 77, 73},
    { 65, 78, 72, 78, 72},
    { 70, 79, 71, 79, 71},
    { 75, 80, 70, 80, 70},
    { 90, 81, 69, 81, 69},
    {100, 82, 68, 82, 68},
    {110, 83, 67, 83, 67},
    {120, 84, 66, 84, 66},
    {130, 85, 65, 85, 65},
    {140, 86, 64, 86, 64},
    {150, 87, 63, 87, 63},
    {160, 88, 62, 88, 62},
    {170, 89, 61, 89, 61},
    {180, 90, 60, 90, 60},
    {190, 91, 59, 91, 59},
    {200, 94, 56, 94, 55},
};

void tank0206_mode_lift_flont(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(21, b->lift_flont);
}

void tank0206_mode_lift_back(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(21, b->lift_back);
}

void tank0206_mode_right_flont(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(2, b->right_flont);
}

void tank0206_mode_right_back(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(2, b->right_back);
}
} // namespace

void tank0206_middle(void) {
    pwmWrite(21, 75);
    pwmWrite(2, 75);
}

void tank0206_change(const uint8_t *valt) {
    uint8_t mode = valt[1];
    uint8_t val = valt[2];
    if (mode == 1) {
        tank0206_mode_right_flont(val);
        modecount_tank0206 = 0;
    } else if (mode == 2) {
        tank0206_mode_right_back(val);
        modecount_tank0206 = 1;
    }
    if ((mode == 1 || mode == 2) && val == 0) modecount_tank0206 = 0;

    uint8_t t = (uint8_t)(val + 10);
    if (mode == 3) {
        if (modecount_tank0206 == 0) tank0206_mode_lift_flont(t);
        else if (modecount_tank0206 == 1) tank0206_mode_lift_back(t);
    } else if (mode == 4) {
        if (modecount_tank0206 == 0) tank0206_mode_lift_back(t);
        else if (modecount_tank0206 == 1) tank0206_mode_lift_flont(t);
    }
}

void tank0206_state_reset(void) { modecount_tank0206 = 0; }
