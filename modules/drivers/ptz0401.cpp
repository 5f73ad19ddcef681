// Pan-tilt head 0401: two servos on a 270-degree scale, moved 3 degrees per command within
// fixed limits; the watchdog's stop brings them back to the initial angle.
#include "modules/drivers/ptz0401.h"

#include <cstdio>

#include "modules/drivers/control_state.h"
#include "platform/wiringpi/wiringPi.h"

float Initial_value = 90.0f;
int32_t val_change = 90;  // pan, pin 2, 30 ... 150
int32_t val_up_down = 90; // tilt, pin 21, 70 ... 110

namespace {
float calculate_pulse_width(int angle) {
    if (angle < 0) angle = 0;
    if (angle > 270) angle = 270;
    return (float)(angle * 0.007407407407407408 + 0.5);
}

int calculate_duty_cycle(float pulse_ms) { return (int)(pulse_ms / 20.0f * 1024.0f); }

void ptz_write(int pin, int angle) {
    int v = calculate_duty_cycle(calculate_pulse_width(angle));
    printf("%d\n", v);
    fflush(stdout);
    pwmWrite(pin, v);
}

void PTZ_pwm_up(void) {
    val_up_down += 3;
    if (val_up_down >= 110) val_up_down = 110;
    ptz_write(21, val_up_down);
}

void PTZ_pwm_down(void) {
    val_up_down -= 3;
    if (val_up_down <= 70) val_up_down = 70;
    ptz_write(21, val_up_down);
}

void PTZ_pwm_right(void) {
    val_change += 3;
    if (val_change >= 150) val_change = 150;
    ptz_write(2, val_change);
}

void PTZ_pwm_left(void) {
    val_change -= 3;
    if (val_change <= 30) val_change = 30;
    ptz_write(2, val_change);
}
} // namespace

void pwm_PTZ_hz(void) {
    pinMode(21, PWM_OUTPUT);
    pinMode(2, PWM_OUTPUT);
    pwmSetClock(21, 480);
    pwmSetRange(21, 1024);
    pwmSetClock(2, 480);
    pwmSetRange(2, 1024);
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
    switch (mode) {
    case 1: PTZ_pwm_up(); break;
    case 2: PTZ_pwm_down(); break;
    case 3: PTZ_pwm_right(); break;
    case 4: PTZ_pwm_left(); break;
    default: break;
    }
}

int ptz0401_pwm_value(int angle) { return calculate_duty_cycle(calculate_pulse_width(angle)); }

void ptz0401_state_reset(void) {
    Initial_value = 90.0f;
    val_change = 90;
    val_up_down = 90;
}
