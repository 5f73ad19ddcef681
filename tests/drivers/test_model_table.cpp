// The model tables and their four dispatchers: table shape, the set-up and stop sequences of
// every model, and the messages for codes that no row holds.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "modules/drivers/model_table.h"
#include "modules/drivers/tank_shot.h"
#include "tests/drivers/board_trace.h"

namespace {

const std::vector<int> k_car_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> k_tank_pins = {6, 16, 20, 22, 23};
const std::vector<int> k_tank_pwm = {5, 7, 24, 26, 27};
const std::vector<int> k_ptz_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26};
const std::vector<int> k_ptz_pwm = {27};

struct model_case {
    int32_t code;
    const char *name;
    std::vector<int> gpio;
    std::vector<int> softpwm;
    int pwm_range; // 1000 (physics_pwm_init) or 1024 (pan-tilt head)
    calls neutral; // the neutral writes, in order
};

// clang-format off
const model_case k_models[] = {
    {101, "car0101",  k_car_pins,  {},         1000, {"pwmWrite 21 75", "pwmWrite 2 75"}},
    {102, "car0102",  k_car_pins,  {},         1000, {"pwmWrite 21 0",  "pwmWrite 2 75"}},
    {103, "car0103",  k_car_pins,  {},         1000, {"pwmWrite 21 75", "pwmWrite 2 75"}},
    {104, "car0104",  k_car_pins,  {},         1000, {"pwmWrite 21 75", "pwmWrite 2 75"}},
    {202, "tank0202", k_tank_pins, k_tank_pwm, 1000, {"pwmWrite 21 75", "pwmWrite 2 75"}},
    {203, "tank0203", k_tank_pins, k_tank_pwm, 1000, {"pwmWrite 21 75", "pwmWrite 2 75"}},
    {206, "tank0206", k_tank_pins, k_tank_pwm, 1000, {"pwmWrite 21 75", "pwmWrite 2 75"}},
    {401, "ptz0401",  k_ptz_pins,  k_ptz_pwm,  1024, {"pwmWrite 21 59", "pwmWrite 2 59"}},
};
// clang-format on

std::string call(const char *name, int a, int b) {
    return std::string(name) + " " + std::to_string(a) + " " + std::to_string(b);
}

calls expected_init(const model_case &m) {
    calls out;
    for (int pin : m.gpio) {
        out.push_back(call("pinMode", pin, 1));
        out.push_back(call("digitalWrite", pin, 0));
    }
    for (int pin : m.softpwm) out.push_back(call("softPwmCreate", pin, 0) + " 100");
    const int r = m.pwm_range;
    calls hw = {"pinMode 21 2",
                "pinMode 2 2",
                call("pwmSetClock", 21, 480),
                call("pwmSetRange", 21, r),
                call("pwmSetClock", 2, 480),
                call("pwmSetRange", 2, r)};
    out.insert(out.end(), hw.begin(), hw.end());
    out.insert(out.end(), m.neutral.begin(), m.neutral.end());
    return out;
}

calls expected_stop(const model_case &m) {
    calls out = m.neutral;
    for (int pin : m.gpio)
        if (pin != 16 && pin != 20 && pin != 22) out.push_back(call("digitalWrite", pin, 0));
    for (int pin : m.softpwm) out.push_back(call("softPwmWrite", pin, 0));
    return out;
}

// The rest program's writes: the stop's, with the software-PWM outputs held low instead of a
// generator set to 0 (a fresh process has no generator).
calls expected_rest(const model_case &m) {
    calls out = m.neutral;
    for (int pin : m.gpio)
        if (pin != 16 && pin != 20 && pin != 22) out.push_back(call("digitalWrite", pin, 0));
    for (int pin : m.softpwm) out.push_back(call("digitalWrite", pin, 0));
    return out;
}

std::vector<int> pin_list(const int *pins) {
    std::vector<int> out;
    for (int i = 0; i < MODEL_PINS_LEN && pins[i] != -1; i++) out.push_back(pins[i]);
    return out;
}

bool terminated(const int *pins) {
    for (int i = 0; i < MODEL_PINS_LEN; i++)
        if (pins[i] == -1) return true;
    return false;
}

class ModelTable : public ::testing::Test {
  protected:
    void SetUp() override { fresh_controller(); }
};

TEST_F(ModelTable, DeviceConfigsHoldEveryModelOnceWithTerminatedPinListsAndSentinelLast) {
    std::set<int32_t> codes;
    const device_config *row = device_configs;
    for (; row->id != -1; row++) {
        SCOPED_TRACE(row->id);
        EXPECT_TRUE(codes.insert(row->id).second) << "duplicate code";
        EXPECT_NE(nullptr, row->hw_init);
        EXPECT_NE(nullptr, row->neutral);
        EXPECT_EQ(row->id, row->device_type);
        EXPECT_NE(nullptr, memchr(row->name, '\0', MODEL_NAME_LEN));
        EXPECT_TRUE(terminated(row->gpio_pins));
        EXPECT_TRUE(terminated(row->softpwm_pins));
        for (int pin : pin_list(row->gpio_pins)) EXPECT_TRUE(pin != 2 && pin != 21) << pin;
        for (int pin : pin_list(row->softpwm_pins)) EXPECT_TRUE(pin != 2 && pin != 21) << pin;
    }
    EXPECT_EQ((std::set<int32_t>{101, 102, 103, 104, 202, 203, 206, 401}), codes);
    EXPECT_EQ(nullptr, row->hw_init);
    EXPECT_EQ(nullptr, row->neutral);
    EXPECT_EQ(0, row->device_type);
}

TEST_F(ModelTable, StopAndDriveTablesMatchTheModelsAndEndWithSentinels) {
    std::set<int32_t> stop_codes, drive_codes;
    const devcontrol_config *s = devcontrol_config_t;
    for (; s->id != -1; s++) {
        SCOPED_TRACE(s->id);
        EXPECT_TRUE(stop_codes.insert(s->id).second);
        EXPECT_NE(nullptr, s->stop);
        EXPECT_EQ(pin_all_default, s->pins_default);
        EXPECT_EQ(pwm_all_default, s->pwm_default);
        bool tank = s->id == 202 || s->id == 203 || s->id == 206;
        EXPECT_EQ(tank ? tank_thread_close : nullptr, s->close);
        // A model's stop is the same operation as its neutral.
        const device_config *d = device_configs;
        while (d->id != -1 && d->id != s->id) d++;
        EXPECT_EQ(d->neutral, s->stop);
    }
    EXPECT_EQ(nullptr, s->stop);
    EXPECT_EQ(nullptr, s->close);
    const device_didrive_control_config *c = device_didrive_control_config_t;
    for (; c->id != -1; c++) {
        EXPECT_TRUE(drive_codes.insert(c->id).second);
        EXPECT_NE(nullptr, c->control);
    }
    EXPECT_EQ(nullptr, c->control);
    const std::set<int32_t> all = {101, 102, 103, 104, 202, 203, 206, 401};
    EXPECT_EQ(all, stop_codes);
    EXPECT_EQ(all, drive_codes);
}

TEST_F(ModelTable, GetArrayLengthTellsWhetherAListHoldsAPin) {
    const int empty[] = {-1, 5};
    const int one[] = {5, -1};
    EXPECT_FALSE(get_array_length(empty));
    EXPECT_TRUE(get_array_length(one));
}

TEST_F(ModelTable, DeviceInitConfiguresEachModelInOrderAndSetsItsType) {
    for (const model_case &m : k_models) {
        SCOPED_TRACE(m.name);
        fresh_controller();
        device_init(m.code);
        EXPECT_EQ(expected_init(m), board_calls());
        EXPECT_EQ(m.code, g_device_type.load());
        EXPECT_EQ(1, log_count(LOG_DEBUG, std::string(m.name) + " initialized successfully!"));
        EXPECT_EQ((int)m.gpio.size(), output_plain_count());
        EXPECT_EQ((int)m.softpwm.size(), output_softpwm_count());
    }
}

TEST_F(ModelTable, DeviceInitWithAnUnknownCodeLogsAndTouchesNothing) {
    for (int32_t code : {0, 105, -1, 7}) {
        SCOPED_TRACE(code);
        fresh_controller();
        device_init(code);
        EXPECT_TRUE(board_calls().empty());
        EXPECT_EQ(0, g_device_type.load());
        EXPECT_EQ(0, output_plain_count());
        EXPECT_EQ(1, log_count(LOG_ERROR, "Error: Device ID " + std::to_string(code) + " not found!"));
    }
}

TEST_F(ModelTable, DeviceStopWritesNeutralThenPlainOutputsThenSoftPwmInRegistryOrder) {
    for (const model_case &m : k_models) {
        SCOPED_TRACE(m.name);
        fresh_controller();
        device_init(m.code);
        // A sounding alarm must survive the stop.
        digitalWrite(16, 1);
        start_recording();
        device_stop(m.code);
        EXPECT_EQ(expected_stop(m), board_calls());
        EXPECT_EQ(1, sim_pin(16).level);
        EXPECT_TRUE(log_records().empty());
        // The watchdog repeats it on every idle tick: the same writes again.
        start_recording();
        device_stop(m.code);
        EXPECT_EQ(expected_stop(m), board_calls());
    }
}

TEST_F(ModelTable, DeviceRestInAFreshProcessWritesTheStopValuesAndSetsNoPinUp) {
    for (const model_case &m : k_models) {
        SCOPED_TRACE(m.name);
        // An earlier process configured the model, drove it and died with its outputs as they were.
        fresh_controller();
        device_init(m.code);
        drive(m.code, 1, 150);
        digitalWrite(16, 1);
        for (int pin : m.softpwm) digitalWrite(pin, 1);
        control_state_reset();
        g_device_type = 0;
        start_recording();

        EXPECT_EQ(0, device_rest(m.code));
        // No pinMode, clock, range or generator: the hardware PWM keeps its period.
        EXPECT_EQ(expected_rest(m), board_calls());
        EXPECT_EQ(m.pwm_range, sim_pin(21).pwm_range);
        EXPECT_EQ((int)m.gpio.size(), output_plain_count());
        EXPECT_EQ((int)m.softpwm.size(), output_softpwm_count());
        EXPECT_EQ(1, sim_pin(16).level);
        for (int pin : m.softpwm) EXPECT_EQ(0, sim_pin(pin).level) << pin;
        EXPECT_EQ(0, g_device_type.load());
        EXPECT_TRUE(log_records().empty());
    }
}

TEST_F(ModelTable, DeviceRestOfACodeNoRowHoldsWritesNothing) {
    for (int32_t code : {0, 7, 105, 201, 301, -1}) {
        SCOPED_TRACE(code);
        start_recording();
        EXPECT_EQ(-1, device_rest(code));
        EXPECT_TRUE(board_calls().empty());
        EXPECT_EQ(0, output_plain_count());
    }
}

TEST_F(ModelTable, UnknownCodesLogTheirDispatchersMessages) {
    device_init(101);
    start_recording();
    device_stop(0);
    EXPECT_EQ(1, log_count(LOG_ERROR, "Error: Device stop ID 0 not found!"));
    device_end_close(7);
    EXPECT_EQ(1, log_count(LOG_ERROR, "Error: Device close  ID 7 not found!"));
    drive(0, 1, 100);
    EXPECT_EQ(1, log_count(LOG_ERROR, "Error: Device close  ID 0 not found!"));
    EXPECT_TRUE(board_calls().empty());
    EXPECT_EQ(3u, log_records().size());
}

TEST_F(ModelTable, CloseOfAModelWithoutCloseOperationDoesNothing) {
    for (int32_t code : {101, 102, 103, 104, 401}) {
        device_end_close(code);
    }
    EXPECT_TRUE(board_calls().empty());
    EXPECT_TRUE(log_records().empty());
}

TEST_F(ModelTable, DriveCommandsReachTheModelsOwnDriver) {
    // mode 1 val 100 lands in a different band value on each model's first channel.
    struct {
        int32_t code;
        calls writes;
        // clang-format off
    } const cases[] = {
        {101, {"pwmWrite 21 68"}},
        {102, {"digitalWrite 26 1", "pwmWrite 21 300"}},
        {103, {"pwmWrite 2 68"}},
        {104, {"pwmWrite 21 65"}},
        {202, {"pwmWrite 2 84"}},
        {203, {"pwmWrite 21 83", "pwmWrite 2 67"}},
        {206, {"pwmWrite 2 82"}},
        {401, {"pwmWrite 21 60"}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        fresh_controller();
        device_init(c.code);
        start_recording();
        testing::internal::CaptureStdout();
        drive(c.code, 1, 100);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.writes, board_calls());
    }
}

} // namespace
