// For tests only, never included by the controller: the output registries' fill and their
// return to process start.
#pragma once

// How many plain and software-PWM outputs are registered.
int output_plain_count(void);
int output_softpwm_count(void);
// Back to process start: empty registries.
void output_registry_reset(void);
