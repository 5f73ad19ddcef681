// The model table and the four operations that dispatch through it: set-up at start-up, the
// watchdog's stop, the close at exit and the drive commands; and the per-model facts the
// heartbeat ticker, the turret stream and the rest program read.
#include "modules/drivers/model_table.h"

#include "modules/drivers/car0101.h"
#include "modules/drivers/car0102.h"
#include "modules/drivers/car0103.h"
#include "modules/drivers/car0104.h"
#include "modules/drivers/control.h"
#include "modules/drivers/ptz0401.h"
#include "modules/drivers/tank0202.h"
#include "modules/drivers/tank0203.h"
#include "modules/drivers/tank0206.h"
#include "modules/logger/mylog.h"
#include "modules/outputs/device_type.h"
#include "modules/outputs/output.h"

namespace {

// clang-format off
#define CAR_PINS   {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1}
#define TANK_PINS  {6, 16, 20, 22, 23, -1}
#define TANK_PWM   {5, 7, 24, 26, 27, -1}
#define PTZ_PINS   {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, -1}
#define PTZ_PWM    {27, -1}
#define NO_PINS    {-1}
#define ALARM_PINS {16, 20, 22}
// clang-format on

// The firing kinds: after a fire-on the kick and the neutral hold on the right track alone, or on
// both tracks.
// clang-format off
const tank_common_config k_fire_right = {
    /* tracks            back_ticks  back_gap_ms  back_val  handler             */
    RECOIL_RIGHT_TRACK,  15,         200,         80,       tank_shot_back_stop,
};
const tank_common_config k_fire_both = {
    RECOIL_BOTH_TRACKS,  15,         200,         80,       tank_shot_back_stop,
};
// clang-format on

} // namespace

// Columns, left to right: type code, model code and its hash value, name, the resolution's
// info line; plain and software-PWM outputs and the alarm's; hardware PWM set-up and its range;
// neutral (= stop), drive and close operations; heartbeat tick in ms and the turret stream;
// switch-on duties of pin 27 and of the other software-PWM outputs, turret end stops, firing;
// the right-turn mode, what a turn of value 0 does and the stepped servos (where not the defaults).
// clang-format off
const device_config device_configs[] = {
    { 101, "0101", 1,  "car0101",  "使用大车，型号%s",       CAR_PINS,  NO_PINS,  ALARM_PINS, physics_pwm_init, PHYSICS_PWM_RANGE, car0101_middle_pwm, car0101_control_change, nullptr,           100, false, DUTY_SETTING, DUTY_SETTING, false, nullptr       },
    { 102, "0102", 2,  "car0102",  "使用小车，型号%s",       CAR_PINS,  NO_PINS,  ALARM_PINS, physics_pwm_init, PHYSICS_PWM_RANGE, car0102_speed_stop, car0102_speed_change,   nullptr,           100, false, DUTY_SETTING, DUTY_SETTING, false, nullptr       },
    { 103, "0103", 3,  "car0103",  "使用挖掘机，型号%s",     CAR_PINS,  NO_PINS,  ALARM_PINS, physics_pwm_init, PHYSICS_PWM_RANGE, car0103_middle,     car0103_change,         nullptr,           100, false, DUTY_SETTING, DUTY_SETTING, false, nullptr       },
    { 104, "0104", 4,  "car0104",  "使用推土机，使用型号%s", CAR_PINS,  NO_PINS,  ALARM_PINS, physics_pwm_init, PHYSICS_PWM_RANGE, car0104_stop,       car0104_change,         nullptr,           100, false, DUTY_SETTING, DUTY_SETTING, false, nullptr       },
    { 202, "0202", 6,  "tank0202", "使用型号%s",             TANK_PINS, TANK_PWM, ALARM_PINS, physics_pwm_init, PHYSICS_PWM_RANGE, tank0202_middle,    tank0202_change,        tank_thread_close, 45,  true,  50,           35,           true,  &k_fire_right },
    { 203, "0203", 7,  "tank0203", "使用M1A2坦克，型号%s",   TANK_PINS, TANK_PWM, ALARM_PINS, physics_pwm_init, PHYSICS_PWM_RANGE, tank0203_middle,    tank0203_change,        tank_thread_close, 100, true,  50,           30,           true,  &k_fire_both,  4, TURN_ZERO_STOPS_ONE_TRACK },
    { 206, "0206", 8,  "tank0206", "使用水坦克，型号%s",     TANK_PINS, TANK_PWM, ALARM_PINS, physics_pwm_init, PHYSICS_PWM_RANGE, tank0206_middle,    tank0206_change,        tank_thread_close, 100, false, 45,           35,           false, nullptr       },
    { 401, "0401", 10, "ptz0401",  "使用型号%s",             PTZ_PINS,  PTZ_PWM,  ALARM_PINS, pwm_PTZ_hz,       PTZ_PWM_RANGE,     PTZ_pwm_init,       PTZ_pwm_change,         nullptr,           100, false, DUTY_SETTING, DUTY_SETTING, false, nullptr,       3, TURN_ZERO_IGNORED, ptz0401_servos },
    { -1,  nullptr, -1, "",        nullptr,                  NO_PINS,   NO_PINS,  {-1, -1, -1}, nullptr,       0,                 nullptr,            nullptr,                nullptr,           0,   false, 0,            0,            false, nullptr       },
};
// clang-format on

namespace {

// Rows a test added after the table's (ended by a -1 row); null in the controller.
const device_config *s_test_rows = nullptr;

} // namespace

const device_config *device_config_at(size_t i) {
    size_t n = 0;
    while (device_configs[n].id != -1) n++;
    if (i < n) return &device_configs[i];
    i -= n;
    for (const device_config *row = s_test_rows; row && row->id != -1; row++, i--)
        if (i == 0) return row;
    return nullptr;
}

// First row with the code, or null.
const device_config *device_config_find(int32_t id) {
    for (size_t i = 0; const device_config *row = device_config_at(i); i++)
        if (row->id == id) return row;
    return nullptr;
}

void model_table_add_test_rows(const device_config *rows) { s_test_rows = rows; }

// Not a length: whether the list holds a pin before its -1.
bool get_array_length(const int *pins) { return pins[0] != -1; }

int model_tick_ms(int32_t code) {
    const device_config *row = device_config_find(code);
    return row ? row->tick_ms : MODEL_DEFAULT_TICK_MS;
}

bool model_turret_stream(int32_t code) {
    const device_config *row = device_config_find(code);
    return row && row->turret_stream;
}

void device_init(int32_t code) {
    const device_config *row = device_config_find(code);
    if (!row) {
        my_zlog_error("Error: Device ID %d not found!", code);
        return;
    }
    if (get_array_length(row->gpio_pins)) init_gpiowpi(row->gpio_pins);
    if (get_array_length(row->softpwm_pins)) init_gpiopwm(row->softpwm_pins);
    output_alarm_register(row->alarm);
    row->hw_init();
    row->neutral();
    device_type_set(row->id);
    my_zlog_debug("%s initialized successfully!", row->name);
}

void device_stop(int32_t code) {
    const device_config *row = device_config_find(code);
    if (!row) {
        my_zlog_error("Error: Device stop ID %d not found!", code);
        return;
    }
    output_hold hold;
    if (!hold.open()) return;
    row->neutral();
    pin_all_default();
    pwm_all_default();
}

void device_end_close(int32_t code) {
    const device_config *row = device_config_find(code);
    if (!row) {
        // The log texts stay byte for byte as the vehicles in the field write them, doubled blank
        // included, so logs of old and new versions read alike.
        my_zlog_error("Error: Device close  ID %d not found!", code);
        return;
    }
    if (row->close) row->close();
}

int device_rest(int32_t code) {
    const device_config *row = device_config_find(code);
    if (!row) return -1;
    output_registry_adopt(row->gpio_pins, row->softpwm_pins, row->alarm);
    row->neutral();
    pin_all_default();
    output_softpwm_all_low();
    return 0;
}

void device_walk_control(int32_t code, const uint8_t *valt) {
    const device_config *row = device_config_find(code);
    if (!row) {
        // The drive path reports a missing row with the close text, as the field's logs show it.
        my_zlog_error("Error: Device close  ID %d not found!", code);
        return;
    }
    // The drivers write the board directly: the gate is held across the whole operation.
    output_hold hold;
    if (!hold.open()) return;
    row->control(valt);
}

void device_halt(int32_t code) {
    // The stop's writes are the last any thread makes.
    output_halt(device_stop, code);
    device_end_close(code);
}
