// The model tables and the four operations that dispatch through them: set-up at start-up,
// the watchdog's stop, the close at exit and the drive commands.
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
#include "modules/drivers/tank_shot.h"
#include "modules/logger/mylog.h"
#include "modules/outputs/device_type.h"
#include "modules/outputs/output.h"

// clang-format off
#define CAR_PINS  {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1}
#define TANK_PINS {6, 16, 20, 22, 23, -1}
#define TANK_PWM  {5, 7, 24, 26, 27, -1}
#define PTZ_PINS  {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, -1}
#define PTZ_PWM   {27, -1}
#define NO_PINS   {-1}
// clang-format on

// clang-format off
const device_config device_configs[] = {
    /* id    name        gpio_pins  softpwm_pins  hw_init           neutral             device_type */
    { 101,  "car0101",  CAR_PINS,  NO_PINS,      physics_pwm_init, car0101_middle_pwm, 101 },
    { 102,  "car0102",  CAR_PINS,  NO_PINS,      physics_pwm_init, car0102_speed_stop, 102 },
    { 103,  "car0103",  CAR_PINS,  NO_PINS,      physics_pwm_init, car0103_middle,     103 },
    { 104,  "car0104",  CAR_PINS,  NO_PINS,      physics_pwm_init, car0104_stop,       104 },
    { 202,  "tank0202", TANK_PINS, TANK_PWM,     physics_pwm_init, tank0202_middle,    202 },
    { 203,  "tank0203", TANK_PINS, TANK_PWM,     physics_pwm_init, tank0203_middle,    203 },
    { 206,  "tank0206", TANK_PINS, TANK_PWM,     physics_pwm_init, tank0206_middle,    206 },
    { 401,  "ptz0401",  PTZ_PINS,  PTZ_PWM,      pwm_PTZ_hz,       PTZ_pwm_init,       401 },
    { -1,   "",         NO_PINS,   NO_PINS,      nullptr,          nullptr,            0   },
};

const devcontrol_config devcontrol_config_t[] = {
    /* id    stop                pins_default     pwm_default      close             */
    { 101,  car0101_middle_pwm, pin_all_default, pwm_all_default, nullptr           },
    { 102,  car0102_speed_stop, pin_all_default, pwm_all_default, nullptr           },
    { 103,  car0103_middle,     pin_all_default, pwm_all_default, nullptr           },
    { 104,  car0104_stop,       pin_all_default, pwm_all_default, nullptr           },
    { 202,  tank0202_middle,    pin_all_default, pwm_all_default, tank_thread_close },
    { 203,  tank0203_middle,    pin_all_default, pwm_all_default, tank_thread_close },
    { 206,  tank0206_middle,    pin_all_default, pwm_all_default, tank_thread_close },
    { 401,  PTZ_pwm_init,       pin_all_default, pwm_all_default, nullptr           },
    { -1,   nullptr,            nullptr,         nullptr,         nullptr           },
};

const device_didrive_control_config device_didrive_control_config_t[] = {
    /* id    control                */
    { 101,  car0101_control_change },
    { 102,  car0102_speed_change   },
    { 103,  car0103_change         },
    { 104,  car0104_change         },
    { 202,  tank0202_change        },
    { 203,  tank0203_change        },
    { 206,  tank0206_change        },
    { 401,  PTZ_pwm_change         },
    { -1,   nullptr                },
};
// clang-format on

// First row with the code, or null when the sentinel is reached.
template <typename Row>
static const Row *find_row(const Row *table, int32_t code) {
    for (const Row *row = table; row->id != -1; row++)
        if (row->id == code) return row;
    return nullptr;
}

bool get_array_length(const int *pins) { return pins[0] != -1; }

void device_init(int32_t code) {
    const device_config *row = find_row(device_configs, code);
    if (!row) {
        my_zlog_error("Error: Device ID %d not found!", code);
        return;
    }
    if (get_array_length(row->gpio_pins)) init_gpiowpi(row->gpio_pins);
    if (get_array_length(row->softpwm_pins)) init_gpiopwm(row->softpwm_pins);
    row->hw_init();
    row->neutral();
    device_type_set(row->device_type);
    my_zlog_debug("%s initialized successfully!", row->name);
}

void device_stop(int32_t code) {
    const devcontrol_config *row = find_row(devcontrol_config_t, code);
    if (!row) {
        my_zlog_error("Error: Device stop ID %d not found!", code);
        return;
    }
    output_hold hold;
    if (!hold.open()) return;
    row->stop();
    row->pins_default();
    row->pwm_default();
}

void device_end_close(int32_t code) {
    const devcontrol_config *row = find_row(devcontrol_config_t, code);
    if (!row) {
        // The log texts stay byte for byte as the vehicles in the field write them, doubled blank
        // included, so logs of old and new versions read alike.
        my_zlog_error("Error: Device close  ID %d not found!", code);
        return;
    }
    if (row->close) row->close();
}

int device_rest(int32_t code) {
    const device_config *config = find_row(device_configs, code);
    const devcontrol_config *row = find_row(devcontrol_config_t, code);
    if (!config || !row) return -1;
    output_registry_adopt(config->gpio_pins, config->softpwm_pins);
    row->stop();
    row->pins_default();
    output_softpwm_all_low();
    return 0;
}

void device_walk_control(int32_t code, const uint8_t *valt) {
    const device_didrive_control_config *row = find_row(device_didrive_control_config_t, code);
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
