// The halt before the process ends: the model comes to rest and later drive commands write
// nothing. A binary of its own, since a halt lasts for the rest of the process.
#include <gtest/gtest.h>

#include "tests/drivers/board_trace.h"

TEST(DeviceHalt, StopsTheModelAndIgnoresLaterDriveCommands) {
    fresh_controller();
    device_init(101);
    drive(101, 1, 150);
    ASSERT_EQ(sim_pin(21).pwm_value, 60);

    start_recording();
    device_halt(101);
    calls halt = board_calls();
    ASSERT_GE(halt.size(), 2u);
    EXPECT_EQ(halt[0], "pwmWrite 21 75");
    EXPECT_EQ(halt[1], "pwmWrite 2 75");

    start_recording();
    drive(101, 1, 150);
    drive(101, 3, 100);
    EXPECT_TRUE(board_calls().empty());
    EXPECT_EQ(sim_pin(21).pwm_value, 75);
}
