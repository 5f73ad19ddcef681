// The device models wired to the simulated board's pins: the I2C sensors and the infrared loopback.
#include "platform/wiringpi/sim_board.h"

void sim_devices_install(void) {
    sim_board_attach(sim_i2c_bus());
    sim_board_attach(sim_ir_loopback());
}
