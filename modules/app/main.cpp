// Entry point of the controller: brings the subsystems up in a fixed order, runs the background
// threads and, should they all end, closes the model's outputs and the log.
#include <cstdio>
#include <string>

#include "modules/app/service.h"
#include "modules/app/threads.h"
#include "modules/drivers/control.h"
#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/outputs/device_type.h"
#include "modules/provisioning/provisioning.h"
#include "modules/sensors/sensors.h"
#include "modules/services/media/media.h"
#include "modules/session/mqtt.h"
#include "modules/session/mqtt_session.h"
#include "modules/session/mqtt_worker.h"
#include "modules/settings/settings.h"
#include "platform/wiringpi/wiringPi.h"

int main(void) {
    settings_load();

    int rc = mylog_init();
    if (rc != 0) {
        my_zlog_error("日志初始化失败，错误代码：%d", rc);
        return -1;
    }
    // A broker list that cannot be read would leave the vehicle off the broker for good: refuse
    // it before anything is driven.
    std::string broker_error;
    if (mqtt_brokers_load(&broker_error) != 0) {
        fprintf(stderr, "car-controller: CAR_BROKER_HOST is not a usable broker list: %s\n",
                broker_error.c_str());
        my_zlog_fatal("CAR_BROKER_HOST is not a usable broker list: %s", broker_error.c_str());
        return -8;
    }
    // From here until a model is set up the record says none: the rest program then leaves the
    // outputs alone, whatever the ID file names by then.
    device_type_record_start();
    if (wiringPiSetup() == -1) {
        my_zlog_fatal("WiringPi setup failed!");
        return -2;
    }
    if (audio_init() != 0) my_zlog_warn("audio初始化有问题");
    if (device_id_file_init() != 0) {
        my_zlog_error("设备id读取失败");
        return -3;
    }
    if (device_mqtt_topic_init() != 0) {
        my_zlog_error("设备id判断失败");
        return -4;
    }
    if (request_date() != 0) {
        my_zlog_error("请求数据失败");
        return -5;
    }
    if (softiic_init() != 0) {
        my_zlog_error("软件iic初始化失败");
        return -6;
    }
    if (ina225_init() != 0) my_zlog_warn("此版本电压没有使用INA226");

    static const thread_entry entries[THREAD_COUNT] = {
        thread_exit_time, thread_mqtt_beat, thread_open_browser, thread_mqtt_reconnect, thread_play_mp3,
    };
    // From here on SIGTERM and SIGINT reach only the stop thread, which brings the model to rest.
    if (service_stop_signals_block() != 0 || service_stop_thread_start() != 0)
        my_zlog_warn("信号处理初始化失败");
    // Before the session: the handlers that may wait are queued for this thread.
    if (mqtt_worker_start() != 0) my_zlog_warn("命令工作线程创建失败");
    if (thread_start_init(entries) != 0) {
        my_zlog_warn("多线程初始化失败");
        return -7;
    }
    service_notify_ready();
    thread_end_close();
    mqtt_worker_stop();

    device_end_close(g_device_type.load());
    my_zlog_info("程序关闭成功");
    my_log_close();
    return 0;
}
