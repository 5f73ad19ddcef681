// Steering of the wheeled cars. The left side has nine steps, the right ten: the two tables
// are not mirror images of each other.
#include "modules/drivers/car_steering.h"

#include "modules/drivers/bands.h"
#include "platform/wiringpi/wiringPi.h"

namespace {
struct angle_band {
    uint8_t upper;
    int angle;
};

// clang-format off
const angle_band k_left[] = {
    { 44,  90},
    { 51, 110},
    { 57, 120},
    { 69, 130},
    { 75, 140},
    { 81, 145},
    { 93, 150},
    {100, 160},
    {107, 170},
    {120, 180},
};
// clang-format on

// clang-format off
const angle_band k_right[] = {
    { 44, 90},
    { 51, 70},
    { 57, 66},
    { 63, 62},
    { 69, 55},
    { 75, 45},
    { 81, 40},
    { 93, 30},
    {100, 20},
    {107, 10},
    {120,  0},
};
// clang-format on

bool angle_of(const angle_band *band, int *angle) {
    if (!band) return false;
    *angle = band->angle;
    return true;
}
} // namespace

bool car_steering_left_angle(uint8_t val, int *angle) { return angle_of(band_of(k_left, val), angle); }

bool car_steering_right_angle(uint8_t val, int *angle) { return angle_of(band_of(k_right, val), angle); }

int car_steering_count(int angle) {
    if (angle < 0) angle = 0;
    if (angle > 180) angle = 180;
    // The pulse is rounded to single precision before the count is taken; that rounding puts
    // some angles one count below the exact value (36 degrees gives 44), as the servos were
    // trimmed against.
    float pulse_ms = (float)(angle * 0.011111111111111112 + 0.5);
    return (int)(pulse_ms / 20.0f * 1000.0f);
}

void car_steering_write(int angle) { pwmWrite(2, car_steering_count(angle)); }
