// Tank firing: a fire-on command (pin 27 on) opens a window of 5 ms ticks in which the firing
// task gives the tracks one recoil kick and then holds them at neutral. Between windows the
// task sleeps; inside one it polls every millisecond so the hold overrides drive commands.
#include "modules/drivers/tank_shot.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "modules/drivers/control.h"
#include "modules/drivers/drive_schemes.h"
#include "modules/logger/mylog.h"
#include "modules/outputs/output.h"
#include "modules/runtime/sys.h"
#include "modules/workers/thread_pool.h"
#include "platform/wiringpi/wiringPi.h"

// clang-format off
const tank_common_config tank_common_config_t[] = {
    /* id    back_ticks  back_gap_ms  back_val  handler             */
    { 202,  15,         200,         80,       tank_shot_back_stop },
    { 203,  15,         200,         80,       tank_shot_back_stop },
    { -1,   0,          0,           0,        nullptr             },
};
// clang-format on

namespace {

// The running model's row, found at its first pin command.
std::atomic<const tank_common_config *> g_tank_common_config_t{nullptr};
// Monotonic ms: start of the last pin command, end of the last pin-27 command.
std::atomic<int64_t> shot_device_time_start{0};
std::atomic<int64_t> shot_device_time_end{0};

// Ticks after the kick window during which the tracks are held at neutral (16 to 44).
const int32_t k_hold_ticks = 29;
// The window's ticks are 5 ms of the monotonic clock since the fire-on command.
const int64_t k_tick_ms = 5;

std::atomic<thread_pool_t *> pool_tank_t{nullptr};
bool g_task_started = false; // dispatch thread only

// g_fire_lock guards the firing window, the latched kick and the task's stop request.
std::mutex g_fire_lock;
std::condition_variable g_fire_wake;
bool g_window_open = false;
bool g_kick_latched = false;
int64_t g_kick_gap_ms = 0;
bool g_task_stop = false;
int64_t g_fire_on_ms = 0; // monotonic ms of the fire-on command that opened the window

// Ticks of the open window so far.
int32_t window_ticks(void) { return (int32_t)((sys_monotonic_ms() - g_fire_on_ms) / k_tick_ms); }

void tank_shot_back_stop_task_function(void *) {
    std::unique_lock<std::mutex> lk(g_fire_lock);
    while (!g_task_stop) {
        const tank_common_config *row = g_tank_common_config_t.load();
        if (!g_window_open || !row) {
            g_fire_wake.wait(lk);
            continue;
        }
        const int32_t b = row->back_ticks;
        const int32_t t = window_ticks();
        bool kick = false;
        int64_t gap = 0;
        if (g_kick_latched) {
            // The kick belongs to the first back_ticks ticks; a task held up past them drops it.
            kick = t <= b;
            gap = g_kick_gap_ms;
            g_kick_latched = false;
        }
        bool hold = t > b && t <= b + k_hold_ticks;
        if (t > b + k_hold_ticks) g_window_open = false;
        lk.unlock();
        if (hold) tank_shot_back(0);
        if (kick) {
            tank_shot_back((uint8_t)row->back_val);
            my_zlog_debug("操作耗时: %lld 毫秒", (long long)gap);
        }
        lk.lock();
        if (g_window_open && !g_task_stop) g_fire_wake.wait_for(lk, std::chrono::milliseconds(1));
    }
}

void tank_shot_pthrpoll_task_init(void) {
    {
        std::lock_guard<std::mutex> lk(g_fire_lock);
        g_task_stop = false;
    }
    thread_pool_t *pool = thread_pool_init(1, 1);
    pool_tank_t = pool;
    const int32_t unused = 0;
    thread_pool_add_task(pool, tank_shot_back_stop_task_function, &unused);
    my_zlog_debug("线程池打开");
}

// Opens a new firing window; the kick is latched here, where the gap is known.
void fire_on(int64_t gap_ms, int32_t gap_limit_ms) {
    {
        std::lock_guard<std::mutex> lk(g_fire_lock);
        g_kick_latched = gap_ms > gap_limit_ms;
        g_kick_gap_ms = gap_ms;
        g_fire_on_ms = sys_monotonic_ms();
        g_window_open = true;
    }
    g_fire_wake.notify_all();
}

} // namespace

void tank_shot_back(uint8_t value) {
    // Both tracks in one hold of the halt gate: the firing task runs on its own thread.
    output_hold hold;
    if (!hold.open()) return;
    const tank_common_config *row = g_tank_common_config_t.load();
    const bool left_too = row && row->id == 203;
    const int right = duty_ladder(value, +1);
    const int left = duty_ladder(value, -1);
    // Above 70 the left track is written first.
    if (value > 70) {
        if (left_too) pwmWrite(21, left);
        pwmWrite(2, right);
        return;
    }
    pwmWrite(2, right);
    if (left_too) pwmWrite(21, left);
}

int tank_shot_back_stop(uint8_t pin, uint8_t level) {
    const int64_t start = sys_monotonic_ms();
    shot_device_time_start = start;
    if (pin != 27) {
        my_zlog_debug("非27引脚");
        return 1;
    }
    if (level == 0) {
        tank_shot_back(0);
    } else {
        // The task starts at the first fire-on of the run, whatever pin-27 commands came
        // before it.
        if (!g_task_started) {
            g_task_started = true;
            tank_shot_pthrpoll_task_init();
        }
        const tank_common_config *row = g_tank_common_config_t.load();
        fire_on(start - shot_device_time_end.load(), row ? row->back_gap_ms : 0);
    }
    shot_device_time_end = sys_monotonic_ms();
    return 0;
}

void tank_shot_stop_control(int32_t code, int pin, int level) {
    const tank_common_config *row = g_tank_common_config_t.load();
    if (!row || row->id != code) {
        row = nullptr;
        for (const tank_common_config *r = tank_common_config_t; r->id != -1; r++) {
            if (r->id == code) {
                row = r;
                break;
            }
        }
        g_tank_common_config_t = row;
    }
    if (!row) {
        my_zlog_error("Error: Device stop ID %d not found!", code);
        return;
    }
    row->handler((uint8_t)pin, (uint8_t)level);
}

void tank_thread_close(void) {
    {
        std::lock_guard<std::mutex> lk(g_fire_lock);
        g_task_stop = true;
    }
    g_fire_wake.notify_all();
    thread_pool_destroy(pool_tank_t.exchange(nullptr));
}

bool tank_shot_window_open(void) {
    std::lock_guard<std::mutex> lk(g_fire_lock);
    return g_window_open;
}

int64_t tank_shot_time_start(void) { return shot_device_time_start.load(); }

int64_t tank_shot_time_end(void) { return shot_device_time_end.load(); }

void tank_shot_set_time_end(int64_t ms) { shot_device_time_end = ms; }

int64_t tank_shot_fire_on_ms(void) {
    std::lock_guard<std::mutex> lk(g_fire_lock);
    return g_fire_on_ms;
}

void tank_shot_state_reset(void) {
    tank_thread_close();
    std::lock_guard<std::mutex> lk(g_fire_lock);
    g_task_started = false;
    g_window_open = false;
    g_kick_latched = false;
    g_kick_gap_ms = 0;
    g_task_stop = false;
    g_fire_on_ms = 0;
    g_tank_common_config_t = nullptr;
    shot_device_time_start = 0;
    shot_device_time_end = 0;
}
