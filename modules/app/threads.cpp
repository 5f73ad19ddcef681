// The background threads of the controller: command watchdog, heartbeat ticker, camera keeper,
// broker session and audio player, created in a fixed table order.
#include "modules/app/threads.h"

#include <atomic>
#include <mutex>

#include "modules/app/service.h"
#include "modules/drivers/control.h"
#include "modules/logger/mylog.h"
#include "modules/runtime/core.h"
#include "modules/runtime/proc.h"
#include "modules/runtime/sys.h"
#include "modules/runtime/ticker.h"
#include "modules/runtime/watchdog.h"
#include "modules/services/media/media.h"
#include "modules/services/network/network.h"
#include "modules/services/telemetry/telemetry.h"
#include "modules/session/mqtt.h"

static pthread_t g_thread[THREAD_COUNT];
static bool g_thread_created[THREAD_COUNT];
// Thread names, in table order, as tools such as top and the benchmarks show them.
static const char *const g_thread_names[THREAD_COUNT] = {"car-watchdog", "car-beat", "car-camera", "car-mqtt",
                                                         "car-audio"};

int thread_start_init(const thread_entry entries[THREAD_COUNT], thread_create_fn create) {
    for (int i = 0; i < THREAD_COUNT; i++) {
        if (create(&g_thread[i], nullptr, entries[i], nullptr) != 0) {
            my_zlog_error("创建线程 %d 失败", i);
            return i + 1;
        }
        g_thread_created[i] = true;
        pthread_setname_np(g_thread[i], g_thread_names[i]);
    }
    return 0;
}

void thread_end_close(void) {
    for (int i = 0; i < THREAD_COUNT; i++) {
        if (!g_thread_created[i]) continue;
        pthread_join(g_thread[i], nullptr);
        g_thread_created[i] = false;
    }
}

bool thread_exit_time_tick(int64_t now_ms) {
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    if (now_ms < watchdog_due_ms_locked()) return false;
    // Held across the stop: a command arriving now waits until the outputs are neutral.
    device_stop(g_device_type.load(std::memory_order_relaxed));
    watchdog_stopped_locked(now_ms);
    return true;
}

int64_t thread_exit_time_next_ms(void) {
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    return watchdog_due_ms_locked();
}

void *thread_exit_time(void *) {
    {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        watchdog_start_locked(sys_monotonic_ms());
    }
    int64_t notified_ms = sys_monotonic_ms();
    for (;;) {
        // Asleep until the stop falls due, not woken by commands: one that came meanwhile has
        // moved the due time on, and the thread only goes back to sleep until then.
        k_ticker_monotonic.sleep_until_ns(thread_exit_time_next_ms() * 1000000);
        int64_t now = sys_monotonic_ms();
        thread_exit_time_tick(now);
        // The service manager's watchdog is fed once a second while this loop runs.
        if (now - notified_ms >= 1000) {
            notified_ms = now;
            service_notify_watchdog();
        }
    }
    return nullptr;
}

int thread_mqtt_beat_period_ms(int32_t device_type) { return device_type == 202 ? 45 : 100; }

bool thread_mqtt_beat_tick(void (*beat)(void)) {
    g_heartbeat_count.fetch_add(1, std::memory_order_relaxed);
    if (g_mqtt_grc.load(std::memory_order_relaxed) != 0) return false;
    beat();
    return true;
}

void *thread_mqtt_beat(void *) {
    my_zlog_info("thread_mqtt_beat start");
    delay_s(5);
    g_webrtc_index.store(1, std::memory_order_relaxed);
    if (wifi_change_sendmqtt_init() != 0)
        my_zlog_error(
            "WIFI是否更改检查相关，不会到这一步，有问题会直接重启，可能会导致重启，不会因此造成程序停止");
    // Deadlines, not sleeps after the work: a tick's sensor reads and publishes (the turret
    // angle on every tick of a tank) must not stretch the heartbeat's period.
    ticker beat;
    ticker_start(&beat);
    for (;;) {
        ticker_wait(&beat, thread_mqtt_beat_period_ms(g_device_type.load(std::memory_order_relaxed)));
        thread_mqtt_beat_tick(mqtt_beat_wirte);
    }
    return nullptr;
}

camera_pass thread_open_browser_pass(bool (*browser_running)(void), void (*open_page)(void)) {
    if (g_webrtc_index.load(std::memory_order_relaxed) != 1) return CAMERA_NOT_YET;
    if (browser_running()) return CAMERA_RUNNING;
    my_zlog_info("open cam");
    open_page();
    return CAMERA_OPENED;
}

int thread_open_browser_pause_ms(camera_pass pass) {
    // Each check starts a process: while the browser runs, once a second is enough to find it
    // gone (a restart of the browser takes longer than that), and keeps an idle vehicle's
    // processor nearly still. Before the first open and right after one, every 200 ms.
    return pass == CAMERA_RUNNING ? 1000 : 200;
}

void *thread_open_browser(void *) {
    // Ends a browser left over from an earlier run; its result does not matter. The command line
    // is the one the vehicles in the field run, doubled blank included: do not tidy it.
    proc_shell("pkill  chromium", {5000, false});
    delay_s(3);
    for (;;) {
        // Every pass pauses, also while the browser runs: back-to-back checks would each start
        // a process and keep a core of the board busy.
        delay_ms(thread_open_browser_pause_ms(thread_open_browser_pass(is_browser_running, opencamsh)));
    }
    return nullptr;
}

void *thread_play_mp3(void *) {
    audio_init();
    audioplay_cycle();
    return nullptr;
}
