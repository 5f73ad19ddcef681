// Tank 0203: both tracks per command (left pin 21, right pin 2, the right one mirrored). When
// stopped the turns spin it on the spot; while moving a turn stops one track.
#include "modules/drivers/tank0203.h"

#include "modules/drivers/drive_schemes.h"
#include "platform/wiringpi/wiringPi.h"

namespace {
// Stopped (0, 0), moving forward (0, 1), moving in reverse (1, 1); stops leave them alone.
int32_t modecount_tank0203 = 0;
int32_t tank0203_index = 0;

void tank0203_mode_lift_flont(uint8_t val) { pwmWrite(21, duty_ladder(val, +1)); }
void tank0203_mode_lift_back(uint8_t val) { pwmWrite(21, duty_ladder(val, -1)); }
void tank0203_mode_right_flont(uint8_t val) { pwmWrite(2, duty_ladder(val, -1)); }
void tank0203_mode_right_back(uint8_t val) { pwmWrite(2, duty_ladder(val, +1)); }
} // namespace

void tank0203_middle(void) { drive_neutral(); }

void tank0203_change(const uint8_t *valt) {
    uint8_t mode = valt[1];
    uint8_t val = valt[2];
    if (mode == 1) {
        tank0203_mode_lift_flont(val);
        tank0203_mode_right_flont(val);
        modecount_tank0203 = 0;
    } else if (mode == 2) {
        tank0203_mode_lift_back(val);
        tank0203_mode_right_back(val);
        modecount_tank0203 = 1;
    }
    if (mode == 1 || mode == 2) {
        if (val == 0) {
            modecount_tank0203 = 0;
            tank0203_index = 0;
        } else {
            tank0203_index = 1;
        }
    }
    if (mode != 3 && mode != 4) return;

    bool stopped = tank0203_index == 0;
    bool forward = tank0203_index == 1 && modecount_tank0203 == 0;
    bool reverse = tank0203_index == 1 && modecount_tank0203 == 1;
    if (mode == 3) {
        if (stopped) {
            uint8_t t3 = (uint8_t)(val + 30);
            tank0203_mode_lift_back(t3);
            tank0203_mode_right_flont(t3);
        } else if (forward) {
            tank0203_mode_lift_flont(0);
        } else if (reverse) {
            tank0203_mode_lift_back(0);
        }
    } else {
        if (stopped) {
            uint8_t t4 = (uint8_t)(val + 20);
            tank0203_mode_lift_flont(t4);
            tank0203_mode_right_back(t4);
        } else if (forward) {
            tank0203_mode_right_flont(0);
        } else if (reverse) {
            tank0203_mode_right_back(0);
        }
    }
}

void tank0203_state_reset(void) {
    modecount_tank0203 = 0;
    tank0203_index = 0;
}
