// Board status for the heartbeat: the CPU temperature, the board's IPv4 address, and the
// battery-voltage alarm on the indicator and buzzer outputs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "modules/logger/mylog.h"
#include "modules/outputs/output.h"
#include "modules/runtime/owners.h"
#include "modules/sensors/sensors.h"
#include "modules/settings/settings.h"

char g_temperature[20];
char g_ip_address[16];

namespace {

constexpr int ALARM_LOW_PIN = 16;     // low-battery indicator
constexpr int ALARM_HIGHEST_PIN = 20; // change-battery indicator
constexpr int ALARM_BUZZER_PIN = 22;
} // namespace

int heat_tem(void) {
    core_file f(fopen(settings().thermal_file.c_str(), "re"));
    if (!f) {
        fprintf(stderr, "无法打开温度文件: %s\n", strerror(errno));
        return 1;
    }
    char line[20];
    float celsius = 0;
    if (fgets(line, sizeof line, f.get())) celsius = (float)strtod(line, nullptr) / 1000; // millidegrees
    snprintf(g_temperature, sizeof g_temperature, "%.2f°C", celsius);
    my_zlog_debug("CPU 温度: %.2f°C", celsius);
    return 0;
}

int ipaddr_from_list(const struct ifaddrs *list) {
    // Every IPv4 entry, loopback included, overwrites the last: the final one stays.
    for (const struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        const struct sockaddr_in *in = (const struct sockaddr_in *)(const void *)ifa->ifa_addr;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            snprintf(g_ip_address, sizeof g_ip_address, "%s", text);
    }
    return 0;
}

int ipaddr_obtain(void) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        my_zlog_error("getifaddrs() error");
        return -1;
    }
    ipaddr_from_list(list);
    freeifaddrs(list);
    return 0;
}

int alarm_low(int level) {
    if (level == 1 || level == 0) pin_value(ALARM_LOW_PIN, level);
    return level;
}

int alarm_highest(int level) {
    if (level == 1) {
        pin_value(ALARM_HIGHEST_PIN, 1);
        if (g_enable_buzzer_value) pin_value(ALARM_BUZZER_PIN, 1);
    } else if (level == 0) {
        pin_value(ALARM_HIGHEST_PIN, 0);
        pin_value(ALARM_BUZZER_PIN, 0); // silenced whatever the buzzer setting
    }
    return level;
}

int alarm_control_close(float voltage) {
    my_zlog_debug("未开启警报，读取电压：%.2f", voltage);
    return 0;
}

int alarm_control_open(float voltage) {
    // The thresholds are doubles: a single-precision 10.7 (10.6999998) already lies below 10.7.
    double v = voltage;
    if (v >= g_warn_voltage_value) {
        alarm_highest(0);
        alarm_low(0);
    } else if (g_err_voltage_value <= v && v <= g_warn_voltage_value) {
        my_zlog_warn("电压警告");
        alarm_low(1);
        alarm_highest(0);
    } else if (v < g_err_voltage_value) {
        my_zlog_warn("换电警告");
        alarm_highest(1);
        alarm_low(1);
    }
    return 0;
}

int alarm_control(float voltage) {
    if (settings().voltage_alarm_enabled) {
        my_zlog_info("Mode 1: 执行代码A");
        return alarm_control_open(voltage);
    }
    return alarm_control_close(voltage);
}
