// Waiting in tests, benchmarks and the harness program: by polling with generous limits, never
// by a fixed sleep that assumes the machine's speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// Milliseconds of the monotonic clock.
int64_t harness_now_ms(void);
void harness_sleep_ms(int ms);
// Milliseconds of the monotonic clock since t.
inline int64_t harness_ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}
// Polls cond every interval_ms, up to timeout_ms; true as soon as it holds, false after.
bool harness_wait_until(const std::function<bool()> &cond, int timeout_ms = 10000, int interval_ms = 20);
