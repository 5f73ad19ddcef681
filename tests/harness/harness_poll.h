// Waiting in tests, benchmarks and the harness program: by polling with generous limits, never
// by a fixed sleep that assumes the machine's speed.
#pragma once

#include <cstdint>
#include <functional>

// Milliseconds of the monotonic clock.
int64_t harness_now_ms(void);
void harness_sleep_ms(int ms);
// Polls cond every interval_ms, up to timeout_ms; true as soon as it holds, false after.
bool harness_wait_until(const std::function<bool()> &cond, int timeout_ms = 10000, int interval_ms = 20);
