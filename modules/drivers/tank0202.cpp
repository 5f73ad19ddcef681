// Tank 0202: forward and reverse drive the right track (pin 2), the turns the left track
// (pin 21); a turn's sense is inverted while the last travel command was a reverse.
#include "modules/drivers/tank0202.h"

#include "modules/drivers/bands.h"
#include "modules/drivers/control_state.h"
#include "platform/wiringpi/wiringPi.h"

// 0 after forward (or any travel command with val 0), 1 after reverse; stops leave it alone.
int32_t g_modecount_tank0202 = 0;

namespace {
struct band {
    uint8_t upper;
    int lift_flont;  // pin 21
    int lift_back;   // pin 21
    int right_flont; // pin 2
    int right_back;  // pin 2
};

// The right track's reverse column is not the mirror of its forward column.
const band k_bands[] = {
    { 49, 75, 75, 75, 75},
    { 55, 78, 72, 78, 71},
    { 60, 79, 71, 79, 70},
    { 65, 80, 70, 80, 70},
    { 70, 81, 69, 81, 70},
    { 75, 82, 68, 82, 69},
    { 90, 83, 67, 83, 68},
    {100, 84, 66, 84, 68},
    {110, 85, 65, 85, 66},
    {120, 86, 64, 86, 65},
    {130, 87, 63, 87, 64},
    {140, 88, 62, 88, 62},
    {150, 89, 61, 89, 60},
    {160, 90, 60, 90, 59},
    {170, 91, 59, 91, 58},
    {180, 92, 58, 92, 57},
    {190, 93, 57, 93, 56},
    {200, 94, 56, 94, 55},
};

void mode_lift_flont(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(21, b->lift_flont);
}

void mode_lift_back(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(21, b->lift_back);
}

void mode_right_flont(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(2, b->right_flont);
}

void mode_right_back(uint8_t x) {
    if (const band *b = band_of(k_bands, x)) pwmWrite(2, b->right_back);
}
} // namespace

void tank0202_middle(void) {
    pwmWrite(21, 75);
    pwmWrite(2, 75);
}

void tank0202_change(const uint8_t *valt) {
    uint8_t mode = valt[1];
    uint8_t val = valt[2];
    if (mode == 1) {
        mode_right_flont(val);
        g_modecount_tank0202 = 0;
    } else if (mode == 2) {
        mode_right_back(val);
        g_modecount_tank0202 = 1;
    }
    if ((mode == 1 || mode == 2) && val == 0) g_modecount_tank0202 = 0;

    uint8_t t = (uint8_t)(val + 20);
    if (mode == 3) {
        if (g_modecount_tank0202 == 0) mode_lift_back(t);
        else if (g_modecount_tank0202 == 1) mode_lift_flont(t);
    } else if (mode == 4) {
        if (g_modecount_tank0202 == 0) mode_lift_flont(t);
        else if (g_modecount_tank0202 == 1) mode_lift_back(t);
    }
}

void tank0202_state_reset(void) { g_modecount_tank0202 = 0; }
