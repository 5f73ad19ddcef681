// The output layer: plain and software-PWM outputs, the two hardware PWM channels.
#pragma once

void init_gpiowpi(const int *pins);   // plain outputs, list ended by -1
void init_gpiopwm(const int *pins);   // software-PWM outputs, list ended by -1
void pin_all_default(void);
void pwm_all_default(void);
void pin_value(int pin, int level);
void physics_pwm_init(void);
