// Placeholders for the motion operations that are not written yet; each says so once.
#include <atomic>

#include "modules/control/control.h"
#include "modules/control/output.h"
#include "modules/logger/mylog.h"

std::atomic<int32_t> g_device_type{0};

#define PLACEHOLDER_ONCE(name)                                             \
    do {                                                                   \
        static std::atomic<bool> said{false};                              \
        if (!said.exchange(true)) my_zlog_warn("placeholder: %s", name);   \
    } while (0)

void device_init(int32_t code) {
    PLACEHOLDER_ONCE("device_init");
    g_device_type = code;
}
void device_stop(int32_t) { PLACEHOLDER_ONCE("device_stop"); }
void device_end_close(int32_t) { PLACEHOLDER_ONCE("device_end_close"); }
void device_walk_control(int32_t, uint8_t *) { PLACEHOLDER_ONCE("device_walk_control"); }
void pwm_value(int, int) { PLACEHOLDER_ONCE("pwm_value"); }
void tank_shot_stop_control(int32_t, int, int) { PLACEHOLDER_ONCE("tank_shot_stop_control"); }
void tank_thread_close(void) { PLACEHOLDER_ONCE("tank_thread_close"); }
void init_gpiowpi(const int *) { PLACEHOLDER_ONCE("init_gpiowpi"); }
void init_gpiopwm(const int *) { PLACEHOLDER_ONCE("init_gpiopwm"); }
void pin_all_default(void) { PLACEHOLDER_ONCE("pin_all_default"); }
void pwm_all_default(void) { PLACEHOLDER_ONCE("pwm_all_default"); }
void pin_value(int, int) { PLACEHOLDER_ONCE("pin_value"); }
void physics_pwm_init(void) { PLACEHOLDER_ONCE("physics_pwm_init"); }
