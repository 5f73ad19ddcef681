// Software PWM calls of the board GPIO library.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int softPwmCreate(int pin, int initialValue, int pwmRange);
void softPwmWrite(int pin, int value);

#ifdef __cplusplus
}
#endif
