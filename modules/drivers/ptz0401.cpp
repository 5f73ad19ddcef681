// Pan-tilt head 0401: two servos on a 270-degree scale, moved 3 degrees per command within
// fixed limits; the watchdog's stop brings them back to the initial angle.
#include "modules/drivers/ptz0401.h"

#include <cstdio>

#include "platform/wiringpi/wiringPi.h"

namespace {
const float Initial_value = 90.0f;
// The servos' travel in degrees of their 270-degree scale.
constexpr int PAN_LOW = 30, PAN_HIGH = 150, TILT_LOW = 70, TILT_HIGH = 110, SCALE_DEG = 270;
int32_t val_change = 90;  // pan, pin 2, PAN_LOW ... PAN_HIGH
int32_t val_up_down = 90; // tilt, pin 21, TILT_LOW ... TILT_HIGH

float calculate_pulse_width(int angle) {
    if (angle < 0) angle = 0;
    if (angle > SCALE_DEG) angle = SCALE_DEG;
    return (float)(angle * 0.007407407407407408 + 0.5);
}

int calculate_duty_cycle(float pulse_ms) { return (int)(pulse_ms / 20.0f * 1024.0f); }

// One step of a servo: the stored angle moves by step and stops at the limit it reaches or
// passes; the new angle's value is printed and written.
struct ptz_step {
    uint8_t mode;
    int32_t *angle;
    int32_t step;
    int32_t limit;
    int pin;
};

// clang-format off
const ptz_step k_steps[] = {
    /* mode  angle         step  limit      pin */
    { 1,    &val_up_down,  3,   TILT_HIGH, 21 }, // PTZ_pwm_up
    { 2,    &val_up_down, -3,   TILT_LOW,  21 }, // PTZ_pwm_down
    { 3,    &val_change,   3,   PAN_HIGH,  2  }, // PTZ_pwm_right
    { 4,    &val_change,  -3,   PAN_LOW,   2  }, // PTZ_pwm_left
};
// clang-format on

void ptz_move(const ptz_step &s) {
    int32_t a = *s.angle + s.step;
    if (s.step > 0 ? a >= s.limit : a <= s.limit) a = s.limit;
    *s.angle = a;
    int v = calculate_duty_cycle(calculate_pulse_width(a));
    printf("%d\n", v);
    fflush(stdout);
    pwmWrite(s.pin, v);
}
} // namespace

// clang-format off
const model_servo ptz0401_servos[] = {
    /* pin  axis    low        high       scale     */
    { 2,   "pan",  PAN_LOW,   PAN_HIGH,  SCALE_DEG },
    { 21,  "tilt", TILT_LOW,  TILT_HIGH, SCALE_DEG },
    { -1,  nullptr, 0,        0,         0         },
};
// clang-format on

void pwm_PTZ_hz(void) {
    pinMode(21, PWM_OUTPUT);
    pinMode(2, PWM_OUTPUT);
    pwmSetClock(21, 480);
    pwmSetRange(21, PTZ_PWM_RANGE);
    pwmSetClock(2, 480);
    pwmSetRange(2, PTZ_PWM_RANGE);
}

void PTZ_pwm_init(void) {
    int v = calculate_duty_cycle(calculate_pulse_width((int)Initial_value));
    pwmWrite(21, v);
    pwmWrite(2, v);
}

void PTZ_pwm_change(const uint8_t *valt) {
    uint8_t mode = valt[1];
    uint8_t val = valt[2];
    if (val == 0) return;
    for (const ptz_step &s : k_steps)
        if (s.mode == mode) ptz_move(s);
}

int ptz0401_pwm_value(int angle) { return calculate_duty_cycle(calculate_pulse_width(angle)); }

int32_t ptz0401_pan(void) { return val_change; }

int32_t ptz0401_tilt(void) { return val_up_down; }

void ptz0401_set_angles(int32_t pan, int32_t tilt) {
    val_change = pan;
    val_up_down = tilt;
}

void ptz0401_state_reset(void) { ptz0401_set_angles(90, 90); }
