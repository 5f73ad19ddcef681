// Switch outputs: a software-PWM output switched on at its model's duty or off, and on the
// tanks with a turret the end stops that keep the turret from turning past its zones.
#include "modules/drivers/control.h"
#include "modules/drivers/model_table.h"
#include "modules/logger/mylog.h"
#include "modules/outputs/output.h"
#include "modules/sensors/sensors.h"
#include "modules/settings/settings.h"

namespace {

// Where the turret end stops read the turret zone.
int (*g_turret_zone_read)(void) = angele_limit;

// The setting's duty, truncated, within the generator's range of 100.
int default_duty(void) {
    int duty = (int)(g_shot_speed_value * 100.0);
    if (duty < 0) return 0;
    if (duty > 100) return 100;
    return duty;
}

// Zone 1 (165 to 180 degrees) stops output 5, zone 2 (181 to 195) output 7; each check takes
// a fresh reading.
void turret_end_stops(void) {
    if (g_turret_zone_read() == 1) output_softpwm_write(5, 0);
    if (g_turret_zone_read() == 2) output_softpwm_write(7, 0);
}

} // namespace

void pwm_value(int pin, int level) {
    if (!output_is_softpwm(pin)) return;
    if (level == 0) {
        output_softpwm_write(pin, 0);
        my_zlog_debug("pwm:%d,0", pin);
        return;
    }
    if (level != 1) return;
    const device_config *row = device_config_find(g_device_type.load());
    const int own = !row ? DUTY_SETTING : pin == 27 ? row->fire_duty : row->switch_duty;
    if (own == DUTY_SETTING) {
        int duty = default_duty();
        output_softpwm_write(pin, duty);
        my_zlog_debug("pwm:%d,%d", pin, duty);
        if (pin != 27) my_zlog_debug("pwm:%d", pin);
        return;
    }
    output_softpwm_write(pin, own);
    // The firing output is switched without a record.
    if (pin == 27) return;
    if (row->end_stops) turret_end_stops();
    my_zlog_debug("pwm:%d", pin);
}

void switch_outputs_zone_reader(int (*read)(void)) { g_turret_zone_read = read ? read : angele_limit; }
