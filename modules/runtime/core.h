// The controller's runtime core: sleep and clock routines, and the counters and locks through
// which the background threads and the command handlers talk.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

// Sleeps. delay_s is multiplied by the CAR_TEST_TIME_SCALE setting; the others never are.
void delay_ms(int ms);
void delay_s(int s);
void delay_us(int us);
// What delay_s(s) sleeps for, with the scale applied.
struct timespec delay_s_span(int s);
// Wall-clock milliseconds since the epoch, or -1 when the clock cannot be read.
int64_t get_current_time_millis(void);

// Shared counters and flags (see modules/app/threads.cpp for who writes what). The command
// watchdog's state is in modules/runtime/watchdog.h.
extern std::atomic<int32_t> g_heartbeat_count; // heartbeat ticks since the last heartbeat
extern std::atomic<int32_t> g_webrtc_index;    // 1 once the camera page may be opened
extern std::atomic<int32_t> g_mqtt_grc;        // last connect or loop result: 0 while the session is up
