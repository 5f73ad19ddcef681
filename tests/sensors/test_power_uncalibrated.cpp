// Before calibration the current reads 0, whatever the shunt sees (a process of its own, since
// the calibration lasts for the life of the process).
#include "tests/sensors/sim_sensors_file.h"

namespace {

class PowerUncalibrated : public SimSensors {};

TEST_F(PowerUncalibrated, CurrentReadsZero) {
    values("current=2.5\n");
    EXPECT_EQ(sim_i2c_register(0x40, 0x05), 0);
    EXPECT_EQ(sim_i2c_register(0x40, 0x04), 0);
    EXPECT_FLOAT_EQ(ina226_readcurrent(), 0.0f);
    EXPECT_NE(sim_i2c_register(0x40, 0x01), 0) << "the shunt voltage itself is measured";
}

} // namespace
