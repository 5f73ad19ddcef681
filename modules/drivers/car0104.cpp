// Bulldozer 0104: forward and reverse set a speed on pin 21 that grows with val without an
// upper limit; the turns set pin 2 to left (68), centre (75) or right (83).
#include "modules/drivers/car0104.h"

#include "modules/drivers/bands.h"
#include "modules/drivers/drive_schemes.h"
#include "platform/wiringpi/wiringPi.h"

namespace {
struct band {
    uint8_t upper;
    int lift;  // pin 2, the excavator's right_back table
    int right; // pin 2, the excavator's right_flont table
};

// clang-format off
const band k_steer[] = {
    { 49, 75, 75},
    { 55, 71, 78},
    { 60, 70, 79},
    { 65, 70, 80},
    { 70, 70, 81},
    { 75, 69, 82},
    { 90, 68, 83},
    {100, 68, 84},
    {110, 66, 85},
    {120, 65, 86},
    {130, 64, 87},
    {140, 62, 88},
    {150, 60, 89},
    {160, 59, 90},
    {170, 58, 91},
    {180, 57, 92},
    {190, 56, 93},
    {200, 55, 94},
};
// clang-format on

void car0104_flont(uint8_t x) { pwmWrite(21, duty_ladder(x, -1)); }

void car0104_back(uint8_t x) { pwmWrite(21, duty_ladder(x, +1)); }

void car0104_lift(uint8_t x) {
    if (const band *b = band_of(k_steer, x)) pwmWrite(2, b->lift);
}

void car0104_right(uint8_t x) {
    if (const band *b = band_of(k_steer, x)) pwmWrite(2, b->right);
}
} // namespace

void car0104_stop(void) { drive_neutral(); }

void car0104_change(const uint8_t *valt) {
    uint8_t mode = valt[1];
    uint8_t val = valt[2];
    switch (mode) {
    case 1: car0104_flont((uint8_t)(val + 20)); break;
    case 2: car0104_back((uint8_t)(val + 20)); break;
    case 3: car0104_lift(val != 0 ? 90 : 0); break;
    case 4:
        if (val != 0) car0104_right(90);
        else car0104_lift(0);
        break;
    default: break;
    }
}
