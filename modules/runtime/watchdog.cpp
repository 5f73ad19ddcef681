// The command watchdog's state: timestamps of the monotonic clock, no counters, so the stop
// falls due when it should whatever the watchdog thread's wake-ups were.
#include "modules/runtime/watchdog.h"

#include <atomic>

#include "modules/runtime/sys.h"

std::mutex g_exit_count_mutex;

namespace {

// s_due_ms is guarded by g_exit_count_mutex; s_idle is written under it and read anywhere.
int64_t s_due_ms = WATCHDOG_FIRST_STOP_MS;
std::atomic<bool> s_idle{false};

} // namespace

void watchdog_feed(void) {
    int64_t now = sys_monotonic_ms();
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    s_due_ms = now + WATCHDOG_STOP_AFTER_MS;
    s_idle.store(false, std::memory_order_relaxed);
}

bool watchdog_idle(void) { return s_idle.load(std::memory_order_relaxed); }

void watchdog_start_locked(int64_t now_ms) {
    s_due_ms = now_ms + WATCHDOG_FIRST_STOP_MS;
    s_idle.store(false, std::memory_order_relaxed);
}

int64_t watchdog_due_ms_locked(void) { return s_due_ms; }

void watchdog_stopped_locked(int64_t now_ms) {
    s_due_ms += WATCHDOG_REPEAT_MS;
    if (s_due_ms <= now_ms) s_due_ms = now_ms + WATCHDOG_REPEAT_MS;
    s_idle.store(true, std::memory_order_relaxed);
}

void watchdog_state_rest(void) {
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    s_due_ms = sys_monotonic_ms() + WATCHDOG_REPEAT_MS;
    s_idle.store(true, std::memory_order_relaxed);
}
