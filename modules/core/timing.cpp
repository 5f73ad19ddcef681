// Sleep and clock routines, and the process-wide counters and locks of the threads.
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "modules/core/core.h"
#include "modules/core/settings.h"

std::atomic<int32_t> g_devcontrol_exit_count{0};
std::atomic<int32_t> g_heartbeat_count{0};
std::atomic<int32_t> g_verify_count{12000};
std::atomic<int32_t> g_device_delay_count{0};
std::atomic<int32_t> g_webrtc_index{0};
std::atomic<int32_t> g_mqtt_grc{0};

std::mutex g_exit_count_mutex;
std::mutex g_verify_mutex;

// One sleep; an interrupted sleep is not resumed.
static void sleep_once(time_t s, long ns) {
    struct timespec ts;
    ts.tv_sec = s;
    ts.tv_nsec = ns;
    nanosleep(&ts, nullptr);
}

void delay_ms(int ms) { sleep_once(0, (long)((int32_t)ms * 1000000)); }

void delay_us(int us) { sleep_once(0, (long)((int32_t)us * 1000)); }

void delay_s(int s) {
    double scale = settings().test_time_scale;
    if (scale == 1.0) {
        sleep_once(s, 0);
        return;
    }
    double total = s * scale;
    time_t whole = (time_t)total;
    long ns = (long)std::llround((total - (double)whole) * 1e9);
    if (ns >= 1000000000L) {
        whole++;
        ns -= 1000000000L;
    }
    sleep_once(whole, ns);
}

int64_t get_current_time_millis(void) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        perror("gettimeofday error");
        return -1;
    }
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}
