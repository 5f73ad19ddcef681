// Sleep and clock routines, and the process-wide counters of the threads.
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "modules/runtime/core.h"
#include "modules/runtime/sys.h"
#include "modules/settings/settings.h"

std::atomic<int32_t> g_heartbeat_count{0};
std::atomic<int32_t> g_webrtc_index{0};
std::atomic<int32_t> g_mqtt_grc{0};

// One sleep; an interrupted sleep is not resumed.
static void sleep_once(struct timespec ts) { sys().nanosleep(&ts, nullptr); }

// Splits a span in the given unit into a valid timespec (no 32-bit overflow, no tv_nsec past
// a second), so an out-of-range argument still sleeps for what it says.
static struct timespec span_of(int64_t count, int64_t ns_per_unit) {
    struct timespec ts = {0, 0};
    if (count <= 0) return ts;
    int64_t ns = count * ns_per_unit;
    ts.tv_sec = (time_t)(ns / 1000000000LL);
    ts.tv_nsec = (long)(ns % 1000000000LL);
    return ts;
}

void delay_ms(int ms) { sleep_once(span_of(ms, 1000000)); }

void delay_us(int us) { sleep_once(span_of(us, 1000)); }

struct timespec delay_s_span(int s) {
    double scale = settings().test_time_scale;
    struct timespec ts = {0, 0};
    if (s <= 0) return ts;
    if (scale == 1.0) {
        ts.tv_sec = s;
        return ts;
    }
    double total = s * scale;
    time_t whole = (time_t)total;
    long ns = (long)std::llround((total - (double)whole) * 1e9);
    if (ns >= 1000000000L) {
        whole++;
        ns -= 1000000000L;
    }
    ts.tv_sec = whole;
    ts.tv_nsec = ns;
    return ts;
}

void delay_s(int s) { sleep_once(delay_s_span(s)); }

int64_t get_current_time_millis(void) {
    struct timespec ts;
    if (sys().clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        perror("gettimeofday error");
        return -1;
    }
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
