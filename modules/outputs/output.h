// The output layer: plain and software-PWM outputs, the two hardware PWM channels.
#pragma once

// Registries of the configured model's outputs, in the order of its pin lists. Filled once by
// the set-up calls at start-up, read-only afterwards.
enum { GPIOWPI_MAX = 40, GPIOPWM_MAX = 30 };
extern int g_gpiowpi[GPIOWPI_MAX];
extern int g_gpiocount;
extern int g_gpioPwm[GPIOPWM_MAX];
extern int g_gpio_softpwmcount;

void init_gpiowpi(const int *pins);   // plain outputs, list ended by -1
void init_gpiopwm(const int *pins);   // software-PWM outputs, list ended by -1
void pin_all_default(void);
void pwm_all_default(void);
void pin_value(int pin, int level);
void physics_pwm_init(void);
// Back to process start: empty registries (for tests).
void output_registry_reset(void);
