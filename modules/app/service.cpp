// Running as a service. Without a stop on a signal, a systemctl stop or the shutdown of a reboot
// would end the process with the hardware PWM still driving the motors at their last value.
#include "modules/app/service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <systemd/sd-daemon.h>

#include "modules/drivers/control.h"
#include "modules/logger/mylog.h"
#include "modules/runtime/core.h"
#include "modules/runtime/watchdog.h"

static sigset_t stop_signals(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int service_stop_signals_block(void) {
    sigset_t set = stop_signals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

void service_stop(int sig) {
    my_zlog_notice("收到信号 %d，停车并关闭", sig);
    // Taken and never given back: the watchdog cannot run a stop of its own and no further
    // command gets past its envelope check while the outputs go to rest.
    g_exit_count_mutex.lock();
    int32_t code = g_device_type.load();
    device_halt(code);
    my_zlog_info("程序关闭成功");
    my_log_close();
    fflush(nullptr);
    // The other threads still run: leave without running static destructors under them.
    _exit(0);
}

static void *thread_stop_on_signal(void *) {
    sigset_t set = stop_signals();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) {
        my_zlog_error("等待停止信号失败");
        return nullptr;
    }
    service_stop(sig);
}

int service_stop_thread_start(void) {
    pthread_t t;
    if (pthread_create(&t, nullptr, thread_stop_on_signal, nullptr) != 0) return -1;
    pthread_setname_np(t, "car-stop");
    pthread_detach(t); // it ends the process
    return 0;
}

void service_notify_ready(void) { sd_notify(0, "READY=1"); }

void service_notify_watchdog(void) { sd_notify(0, "WATCHDOG=1"); }
