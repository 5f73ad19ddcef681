// The controller's runtime core: sleep and clock routines, and the counters and locks through
// which the background threads and the command handlers talk.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// Sleeps. delay_s is multiplied by the CAR_TEST_TIME_SCALE setting; the others never are.
void delay_ms(int ms);
void delay_s(int s);
void delay_us(int us);
// What delay_s(s) sleeps for, with the scale applied.
struct timespec delay_s_span(int s);
// Wall-clock milliseconds since the epoch, or -1 when the clock cannot be read.
int64_t get_current_time_millis(void);

// Shared counters and flags (see modules/core/threads.cpp for who writes what).
extern std::atomic<int32_t> g_devcontrol_exit_count; // guarded by g_exit_count_mutex
extern std::atomic<int32_t> g_heartbeat_count;
extern std::atomic<int32_t> g_verify_count; // guarded by g_verify_mutex
extern std::atomic<int32_t> g_device_delay_count;
extern std::atomic<int32_t> g_webrtc_index;
extern std::atomic<int32_t> g_mqtt_grc;

extern std::mutex g_exit_count_mutex;
extern std::mutex g_verify_mutex;
