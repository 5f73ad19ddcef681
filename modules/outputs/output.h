// The output layer: plain and software-PWM outputs, the two hardware PWM channels.
#pragma once

// The model's outputs are registered once by the set-up calls at start-up, in the order of its
// pin lists; a list longer than its registry is cut to the registry's capacity.
enum { GPIOWPI_MAX = 40, GPIOPWM_MAX = 30 };

void init_gpiowpi(const int *pins);   // plain outputs, list ended by -1
void init_gpiopwm(const int *pins);   // software-PWM outputs, list ended by -1
void pin_all_default(void);
void pwm_all_default(void);
void pin_value(int pin, int level);
void physics_pwm_init(void);
// Whether the pin is one of the registered software-PWM outputs.
bool output_is_softpwm(int pin);
// The rest program's registries: the model's pins as an earlier process configured them, taken
// over without a call to the board, so that the stop operations find them.
void output_registry_adopt(const int *gpio_pins, const int *softpwm_pins);
// Drives every registered software-PWM output low: the level a generator at 0 holds, for a
// process that has no generator running (the generators ended with the process that made them).
void output_softpwm_all_low(void);
