// The device models wired to the simulated board's pins.
#include "platform/wiringpi/sim_board.h"

#include <cstdio>

// Placeholder until the I2C device models and the infrared loopback exist: attaches nothing.
void sim_devices_install(void) {
    static bool said = false;
    if (!said) {
        said = true;
        fprintf(stderr, "sim board: placeholder sim_devices_install, no devices attached\n");
    }
}
