// The output layer: registries, defaults that spare the alarm outputs, the guarded switch.
#include <gtest/gtest.h>

#include <thread>

#include "tests/drivers/board_trace.h"

namespace {

class Output : public ::testing::Test {
  protected:
    void SetUp() override { fresh_controller(); }
};

TEST_F(Output, RegistersListsInOrderAndConfiguresEachPin) {
    const int plain[] = {6, 16, 20, 22, 23, -1};
    init_gpiowpi(plain);
    EXPECT_EQ(5, output_plain_count());
    EXPECT_EQ((calls{"pinMode 6 1", "digitalWrite 6 0", "pinMode 16 1", "digitalWrite 16 0", "pinMode 20 1",
                     "digitalWrite 20 0", "pinMode 22 1", "digitalWrite 22 0", "pinMode 23 1",
                     "digitalWrite 23 0"}),
              board_calls());
    start_recording();
    const int empty[] = {-1};
    init_gpiopwm(empty);
    EXPECT_EQ(0, output_softpwm_count());
    EXPECT_TRUE(board_calls().empty());
}

TEST_F(Output, AListLongerThanTheRegistryIsCut) {
    int many[GPIOPWM_MAX + 5];
    for (int i = 0; i < GPIOPWM_MAX + 4; i++) many[i] = 100 + i;
    many[GPIOPWM_MAX + 4] = -1;
    init_gpiopwm(many);
    EXPECT_EQ(GPIOPWM_MAX, output_softpwm_count());
    EXPECT_EQ((size_t)GPIOPWM_MAX, board_calls().size());
}

TEST_F(Output, DefaultsDriveEveryOutputButTheAlarmPins) {
    const int car[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
    init_gpiowpi(car);
    start_recording();
    pin_all_default();
    pwm_all_default();
    EXPECT_EQ((calls{"digitalWrite 5 0", "digitalWrite 6 0", "digitalWrite 7 0", "digitalWrite 10 0",
                     "digitalWrite 23 0", "digitalWrite 24 0", "digitalWrite 25 0", "digitalWrite 26 0",
                     "digitalWrite 27 0"}),
              board_calls());

    const int tank_pwm[] = {5, 7, 24, 26, 27, -1};
    init_gpiopwm(tank_pwm);
    start_recording();
    pwm_all_default();
    EXPECT_EQ((calls{"softPwmWrite 5 0", "softPwmWrite 7 0", "softPwmWrite 24 0", "softPwmWrite 26 0",
                     "softPwmWrite 27 0"}),
              board_calls());
}

TEST_F(Output, PinValueSwitchesOnlyRegisteredOutputsWithLevelsZeroOrOne) {
    const int tank[] = {6, 16, 20, 22, 23, -1};
    init_gpiowpi(tank);
    start_recording();
    struct {
        int pin, level;
        calls writes;
        const char *log;
    } const cases[] = {
        {23, 1, {"digitalWrite 23 1"}, "pin:23,1"},
        {23, 0, {"digitalWrite 23 0"}, "pin:23,0"},
        {23, 2, {}, nullptr},
        {23, -1, {}, nullptr},
        {0, 1, {}, nullptr},
        {2, 1, {}, nullptr},
        {21, 1, {}, nullptr},
        {27, 1, {}, nullptr},
    };
    for (const auto &c : cases) {
        start_recording();
        pin_value(c.pin, c.level);
        EXPECT_EQ(c.writes, board_calls()) << c.pin << "," << c.level;
        if (c.log) EXPECT_EQ(1, log_count(LOG_DEBUG, c.log));
        else EXPECT_TRUE(log_records().empty());
    }
}

TEST_F(Output, SoftPwmMembershipIsTheRegisteredListOnly) {
    const int plain[] = {6, 23, -1};
    const int tank_pwm[] = {5, 7, 24, 26, 27, -1};
    init_gpiowpi(plain);
    for (int pin : {5, 27}) EXPECT_FALSE(output_is_softpwm(pin)) << "before set-up: " << pin;
    init_gpiopwm(tank_pwm);
    for (int pin : {5, 7, 24, 26, 27}) EXPECT_TRUE(output_is_softpwm(pin)) << pin;
    for (int pin : {6, 23, 2, 21, 0, -1, 25}) EXPECT_FALSE(output_is_softpwm(pin)) << pin;
    output_registry_reset();
    EXPECT_FALSE(output_is_softpwm(5));
}

TEST_F(Output, PhysicsPwmInitSetsClockBeforeRangeChannel21First) {
    physics_pwm_init();
    EXPECT_EQ((calls{"pinMode 21 2", "pinMode 2 2", "pwmSetClock 21 480", "pwmSetRange 21 1000",
                     "pwmSetClock 2 480", "pwmSetRange 2 1000"}),
              board_calls());
}

// The halt's own writes are the last: made from inside it, refused afterwards on every thread,
// the halting one included, and a hold taken inside another one sees the same gate.
void rest_of_a_car(int32_t) {
    pin_all_default();
    output_hold outer;
    EXPECT_TRUE(outer.open());
    if (outer.open()) pwmWrite(21, 75);
}

TEST_F(Output, AfterTheHaltNoThreadWritesAnyOutput) {
    const int car[] = {5, 7, 16, -1};
    const int soft[] = {27, -1};
    init_gpiowpi(car);
    init_gpiopwm(soft);
    pin_value(7, 1);
    start_recording();
    output_halt(rest_of_a_car, 101);
    EXPECT_EQ((calls{"digitalWrite 5 0", "digitalWrite 7 0", "pwmWrite 21 75"}), board_calls());

    start_recording();
    auto every_writer = [] {
        pin_value(7, 1);
        pin_all_default();
        pwm_all_default();
        EXPECT_FALSE(output_digital_write(16, 1));
        EXPECT_FALSE(output_softpwm_write(27, 50));
        output_hold hold;
        EXPECT_FALSE(hold.open());
    };
    every_writer();
    std::thread other(every_writer);
    other.join();
    EXPECT_TRUE(board_calls().empty());
    EXPECT_TRUE(log_records().empty());
    EXPECT_EQ(0, sim_pin(7).level);
}

} // namespace
