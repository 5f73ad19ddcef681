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

typedef void (*track_op)(uint8_t val);

// clang-format off
// Modes 1 and 2: both tracks with val, left first.
const track_op k_travel[2][2] = {
    {tank0203_mode_lift_flont, tank0203_mode_right_flont},
    {tank0203_mode_lift_back,  tank0203_mode_right_back},
};
// clang-format on

// Modes 3 and 4: stopped, both tracks spin with val + offset; moving, one track goes to neutral.
struct turn {
    uint8_t offset;
    track_op spin[2];
    track_op moving_forward;
    track_op moving_reverse;
};

// clang-format off
const turn k_turns[2] = {
    /* offset  spin                                                  moving forward             moving reverse */
    { 30,     {tank0203_mode_lift_back,  tank0203_mode_right_flont}, tank0203_mode_lift_flont,  tank0203_mode_lift_back  },
    { 20,     {tank0203_mode_lift_flont, tank0203_mode_right_back},  tank0203_mode_right_flont, tank0203_mode_right_back },
};
// clang-format on
} // namespace

void tank0203_middle(void) { drive_neutral(); }

void tank0203_change(const uint8_t *valt) {
    uint8_t mode = valt[1];
    uint8_t val = valt[2];
    if (mode == 1 || mode == 2) {
        const track_op *tracks = k_travel[mode - 1];
        tracks[0](val);
        tracks[1](val);
        modecount_tank0203 = val == 0 ? 0 : mode - 1;
        tank0203_index = val == 0 ? 0 : 1;
        return;
    }
    if (mode != 3 && mode != 4) return;

    const turn &t = k_turns[mode - 3];
    if (tank0203_index == 0) {
        uint8_t x = (uint8_t)(val + t.offset);
        t.spin[0](x);
        t.spin[1](x);
    } else if (modecount_tank0203 == 0) {
        t.moving_forward(0);
    } else {
        t.moving_reverse(0);
    }
}

void tank0203_state_reset(void) {
    modecount_tank0203 = 0;
    tank0203_index = 0;
}
