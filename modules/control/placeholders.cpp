// Placeholders for the motion operations that are not written yet; each says so once.
#include <atomic>

#include "modules/control/control.h"
#include "modules/logger/mylog.h"

#define PLACEHOLDER_ONCE(name)                                             \
    do {                                                                   \
        static std::atomic<bool> said{false};                              \
        if (!said.exchange(true)) my_zlog_warn("placeholder: %s", name);   \
    } while (0)

void pwm_value(int, int) { PLACEHOLDER_ONCE("pwm_value"); }
void tank_shot_stop_control(int32_t, int, int) { PLACEHOLDER_ONCE("tank_shot_stop_control"); }
void tank_thread_close(void) { PLACEHOLDER_ONCE("tank_thread_close"); }
