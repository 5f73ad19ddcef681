// The model tables and their four dispatchers: table shape, the set-up and stop sequences of
// every model, and the messages for codes that no row holds.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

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

bool in_list(int pin, const int *pins) {
    for (int p : pin_list(pins))
        if (p == pin) return true;
    return false;
}

bool duty_ok(int duty) { return duty == DUTY_SETTING || (duty >= 0 && duty <= 100); }

TEST_F(ModelTable, OneCompleteRowPerModelWithTerminatedPinListsAndTheSentinelLast) {
    std::set<int32_t> ids;
    std::set<std::string> codes;
    std::set<int> values;
    const device_config *row = device_configs;
    for (; row->id != -1; row++) {
        SCOPED_TRACE(row->id);
        EXPECT_TRUE(ids.insert(row->id).second) << "duplicate type code";
        ASSERT_NE(nullptr, row->code);
        EXPECT_EQ(4u, strlen(row->code));
        EXPECT_TRUE(codes.insert(row->code).second) << "duplicate model code";
        EXPECT_TRUE(values.insert(row->code_value).second) << "duplicate code value";
        EXPECT_GT(row->code_value, 0);
        EXPECT_NE(nullptr, memchr(row->name, '\0', MODEL_NAME_LEN));
        ASSERT_NE(nullptr, row->resolved_message);
        const char *fmt = strstr(row->resolved_message, "%s");
        EXPECT_TRUE(fmt && !strchr(fmt + 1, '%')) << "one %s and no other conversion";
        EXPECT_NE(nullptr, row->hw_init);
        EXPECT_NE(nullptr, row->neutral);
        EXPECT_NE(nullptr, row->control);
        EXPECT_TRUE(terminated(row->gpio_pins));
        EXPECT_TRUE(terminated(row->softpwm_pins));
        for (int pin : pin_list(row->gpio_pins)) EXPECT_TRUE(pin != 2 && pin != 21) << pin;
        for (int pin : pin_list(row->softpwm_pins)) EXPECT_TRUE(pin != 2 && pin != 21) << pin;
        for (int pin : {row->alarm.low, row->alarm.change, row->alarm.buzzer})
            EXPECT_TRUE(in_list(pin, row->gpio_pins)) << "alarm pin " << pin << " is not a plain output";
        EXPECT_GT(row->tick_ms, 0);
        EXPECT_TRUE(duty_ok(row->fire_duty) && duty_ok(row->switch_duty));
        // The end stops and the firing logic act on the turret and fire outputs.
        if (row->end_stops) {
            EXPECT_TRUE(in_list(5, row->softpwm_pins) && in_list(7, row->softpwm_pins));
        }
        if (row->firing) {
            EXPECT_TRUE(in_list(27, row->softpwm_pins));
            EXPECT_NE(nullptr, row->firing->handler);
            EXPECT_EQ(tank_thread_close, row->close) << "the firing task must be ended at exit";
        }
        // The range column is the one the set-up gives the hardware PWM channels.
        fresh_controller();
        row->hw_init();
        EXPECT_EQ(row->pwm_range, sim_pin(21).pwm_range);
        EXPECT_EQ(row->pwm_range, sim_pin(2).pwm_range);
    }
    EXPECT_EQ((std::set<int32_t>{101, 102, 103, 104, 202, 203, 206, 401}), ids);
    EXPECT_EQ(nullptr, row->code);
    EXPECT_EQ(nullptr, row->hw_init);
    EXPECT_EQ(nullptr, row->control);
    EXPECT_EQ(nullptr, device_config_at(ids.size()));
}

TEST_F(ModelTable, RowsHoldThePerModelFacts) {
    struct {
        int32_t id;
        int tick_ms;
        bool turret_stream;
        int fire_duty, switch_duty;
        bool end_stops;
        bool fires;
        bool close;
        // clang-format off
    } const cases[] = {
        {101, 100, false, DUTY_SETTING, DUTY_SETTING, false, false, false},
        {102, 100, false, DUTY_SETTING, DUTY_SETTING, false, false, false},
        {103, 100, false, DUTY_SETTING, DUTY_SETTING, false, false, false},
        {104, 100, false, DUTY_SETTING, DUTY_SETTING, false, false, false},
        {202, 45,  true,  50,           35,           true,  true,  true},
        {203, 100, true,  50,           30,           true,  true,  true},
        {206, 100, false, 45,           35,           false, false, true},
        {401, 100, false, DUTY_SETTING, DUTY_SETTING, false, false, false},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        const device_config *row = device_config_find(c.id);
        ASSERT_NE(nullptr, row);
        EXPECT_EQ(c.tick_ms, row->tick_ms);
        EXPECT_EQ(c.tick_ms, model_tick_ms(c.id));
        EXPECT_EQ(c.turret_stream, model_turret_stream(c.id));
        EXPECT_EQ(c.fire_duty, row->fire_duty);
        EXPECT_EQ(c.switch_duty, row->switch_duty);
        EXPECT_EQ(c.end_stops, row->end_stops);
        EXPECT_EQ(c.fires, row->firing != nullptr);
        EXPECT_EQ(c.close ? tank_thread_close : nullptr, row->close);
        EXPECT_EQ(16, row->alarm.low);
        EXPECT_EQ(20, row->alarm.change);
        EXPECT_EQ(22, row->alarm.buzzer);
    }
    // A code no row holds: the default tick, no stream.
    for (int32_t id : {0, 7, 105, -1}) {
        EXPECT_EQ(MODEL_DEFAULT_TICK_MS, model_tick_ms(id)) << id;
        EXPECT_FALSE(model_turret_stream(id)) << id;
        EXPECT_EQ(nullptr, device_config_find(id)) << id;
    }
}

// The hardware PWM pins' values, pin 21's first.
std::vector<int> pwm_now(void) { return {sim_pin(21).pwm_value, sim_pin(2).pwm_value}; }

// What the console reads of each row's drive holds on the board: a turn of value 0 writes nothing
// where it is "ignored"; where it "rests", a turn right and then a turn of 0 while driving leave
// the outputs as driving alone did, where it stops one track they do not; a stepped servo moves
// up with its mode (the right-turn mode for a pan, 1 for a tilt) and stops at its travel's ends.
TEST_F(ModelTable, DriveFactsForTheConsoleHoldOnTheBoard) {
    for (size_t i = 0; const device_config *row = device_config_at(i); i++) {
        SCOPED_TRACE(row->code);
        ASSERT_TRUE(row->right_mode == 3 || row->right_mode == 4);
        fresh_controller();
        device_init(row->id);
        // The head prints each value it writes: kept off the test's own output.
        auto step = [&](uint8_t mode, uint8_t val) {
            testing::internal::CaptureStdout();
            drive(row->id, mode, val);
            testing::internal::GetCapturedStdout();
        };
        start_recording();
        step(3, 0);
        step(4, 0);
        EXPECT_EQ(row->turn_zero == TURN_ZERO_IGNORED, board_calls().empty())
            << testing::PrintToString(board_calls());
        if (row->turn_zero != TURN_ZERO_IGNORED) {
            fresh_controller();
            device_init(row->id);
            step(1, 100);
            const std::vector<int> driving = pwm_now();
            step(row->right_mode, 100);
            EXPECT_NE(driving, pwm_now()) << "the right turn moved nothing";
            step(3, 0);
            EXPECT_EQ(row->turn_zero == TURN_ZERO_RESTS, driving == pwm_now());
        }
        for (const model_servo *s = row->servos; s && s->pin != -1; s++) {
            SCOPED_TRACE(s->axis);
            ASSERT_TRUE(s->pin == 21 || s->pin == 2);
            ASSERT_TRUE(0 <= s->low_deg && s->low_deg < s->high_deg && s->high_deg <= s->scale_deg);
            const bool pan = std::string(s->axis) == "pan";
            const uint8_t up = pan ? row->right_mode : 1, down = pan ? 7 - row->right_mode : 2;
            // A pulse of 0.5 ... 2.5 ms of a 20 ms period over the scale, as the value the pin takes.
            auto value = [&](int deg) {
                return (int)((0.5 + 2.0 * deg / s->scale_deg) / 20.0 * row->pwm_range);
            };
            fresh_controller();
            device_init(row->id);
            const int rest = sim_pin(s->pin).pwm_value;
            step(up, 1);
            EXPECT_GT(sim_pin(s->pin).pwm_value, rest);
            for (int n = 0; n < 100; n++) step(up, 1);
            EXPECT_NEAR(value(s->high_deg), sim_pin(s->pin).pwm_value, 1);
            for (int n = 0; n < 200; n++) step(down, 1);
            EXPECT_NEAR(value(s->low_deg), sim_pin(s->pin).pwm_value, 1);
        }
    }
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
