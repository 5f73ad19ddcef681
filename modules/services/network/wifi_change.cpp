// The Wi-Fi change that spans a reboot: the change request 2004, the start-up check that
// settles a pending change, and their status reports 3004.
#include <cstring>
#include <memory>

#include <cjson/cJSON.h>

#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/publish/mqtt_publish.h"
#include "modules/runtime/core.h"
#include "modules/runtime/json_owner.h"
#include "modules/runtime/proc.h"
#include "modules/services/network/network.h"
#include "modules/services/network/wifi.h"
#include "modules/settings/settings.h"

namespace {

// Status codes of message 3004.
enum {
    WIFI_STATUS_FACTORY_OK = 0,
    WIFI_STATUS_CHANGED = 1,
    WIFI_STATUS_KEPT_PREVIOUS = 2,
    WIFI_STATUS_FAILED_TO_FACTORY = 3,
    WIFI_STATUS_NOT_STARTED = 4,
    WIFI_STATUS_NO_SSID = 5,
    WIFI_STATUS_BAD_PASSWORD = 6,
    WIFI_STATUS_FAILED = 7,
    WIFI_STATUS_NO_INTERNET = 8,
};

constexpr int k_settle_wait_s = 15;
constexpr int k_fallback_wait_s = 10;

bool on_factory_network(void) { return strcmp(current_ssid, k_factory_ssid) == 0; }

int join_factory_network(void) {
    return change_wifi_connect(k_factory_ssid, settings().fallback_wifi_password.c_str());
}

// The reboot returns at once; the caller carries on until the system stops the process.
void request_reboot(void) {
    proc_reboot();
    my_zlog_debug("重启成功");
}

// Forgets the stored connection of the network current_ssid names.
void forget_current(void) {
    delete_wifi_by_ssid(current_ssid);
    my_zlog_debug("ssid:%s", current_ssid);
}

void save_network_being_left(void) {
    if (check_or_create_wifi_conf() == 0) my_zlog_debug("文件已创建");
    if (write_wifi_conf() == 0) my_zlog_debug("写入成功");
}

// Start-up with no change pending.
void settle_without_file(void) {
    if (can_access_internet() == 0) {
        if (on_factory_network()) wifichange_sendmqtt(WIFI_STATUS_FACTORY_OK);
        return;
    }
    get_current_wifi();
    if (on_factory_network()) {
        my_zlog_debug("没有更改WiFi");
        return;
    }
    check_or_create_wifi_conf();
    write_wifi_conf();
    join_factory_network();
    delete_wifi_by_ssid(current_ssid);
    if (on_factory_network()) wifichange_sendmqtt(WIFI_STATUS_FACTORY_OK);
}

// Start-up on another network than the saved one.
void settle_changed(void) {
    get_current_wifi();
    if (!on_factory_network()) {
        if (can_access_internet() == 0) {
            wifichange_sendmqtt(WIFI_STATUS_CHANGED);
            my_zlog_debug("wifi更改成功");
            delete_wifi_conf();
            return;
        }
        if (join_factory_network() == WIFI_JOIN_OK) delete_wifi_conf();
        my_zlog_debug("WiFi无网切回");
        delay_s(k_fallback_wait_s);
        return;
    }
    // On the factory network: go back to the saved network.
    extract_wifi_file();
    int joined = change_wifi_connect(wifi_Last_ssid, wifi_Last_password);
    // The password was read for this join alone: it is not kept for the life of the process.
    explicit_bzero(wifi_Last_password, sizeof wifi_Last_password);
    if (joined != WIFI_JOIN_OK) {
        join_factory_network();
        my_zlog_debug("说明不止一次更换wifi过");
        return;
    }
    delay_s(k_settle_wait_s);
    if (can_access_internet() == 0) {
        delete_wifi_by_ssid(current_ssid);
        delete_wifi_conf();
        my_zlog_debug("成功回朔到上次WiFi");
    } else {
        join_factory_network();
        my_zlog_debug("成功回朔到上次WiFi但没网回到默认wifi");
    }
}

// Start-up still on the saved network: the change did not take.
void settle_unchanged(void) {
    if (can_access_internet() == 0) {
        wifichange_sendmqtt(WIFI_STATUS_KEPT_PREVIOUS);
        my_zlog_debug("wifi更改失败，继续使用原WiFi，可使用查询指令查询");
        delete_wifi_conf();
        return;
    }
    wifichange_sendmqtt(WIFI_STATUS_FAILED_TO_FACTORY);
    my_zlog_debug("在WiFi更改失败情况下使用默认连接tovik");
    delete_wifi_conf();
    connect_wifi_tovik();
}

} // namespace

void wifichange_sendmqtt(int status) {
    get_current_wifi();
    cJSON *body = cJSON_CreateObject();
    cJSON_AddNumberToObject(body, "wifi_status", status);
    cJSON_AddStringToObject(body, "wifi_ssid", current_ssid);
    mqtt_publish_envelope(mqtt_topic_pure_number(), 3004, body);
}

void connect_wifi_tovik(void) {
    save_network_being_left();
    join_factory_network();
    delay_s(k_settle_wait_s);
    if (can_access_internet() == 0) request_reboot();
}

void wifi_change_recmqtt(const cJSON *body) {
    const cJSON *ssid_item = cJSON_GetObjectItemCaseSensitive(body, "wifi_ssid");
    const cJSON *password_item = cJSON_GetObjectItemCaseSensitive(body, "wifi_password");
    if (!cJSON_IsString(ssid_item) || !cJSON_IsString(password_item)) return;
    wifi_change_run(ssid_item->valuestring, password_item->valuestring);
}

void wifi_change_run(const char *ssid, const char *password) {
    std::lock_guard<std::mutex> lock(g_wifi_mutex);
    save_network_being_left();
    int code = change_wifi_connect(ssid, password);
    delay_s(k_settle_wait_s);

    if (strcmp(ssid, k_factory_ssid) == 0) {
        forget_current();
        delete_wifi_conf();
        request_reboot();
    }

    if (code == WIFI_JOIN_OK) {
        if (can_access_internet() == 0) {
            forget_current();
            request_reboot();
        } else {
            delete_wifi_conf();
            if (join_factory_network() == WIFI_JOIN_OK) delete_wifi_by_ssid(current_ssid);
            my_zlog_debug("无网切回默认WiFi");
            delay_s(k_settle_wait_s);
            wifichange_sendmqtt(WIFI_STATUS_NO_INTERNET);
        }
    }

    switch (code) {
    case WIFI_JOIN_NOT_STARTED: wifichange_sendmqtt(WIFI_STATUS_NOT_STARTED); break;
    case WIFI_JOIN_NO_SSID: wifichange_sendmqtt(WIFI_STATUS_NO_SSID); break;
    case WIFI_JOIN_BAD_PASSWORD: wifichange_sendmqtt(WIFI_STATUS_BAD_PASSWORD); break;
    case WIFI_JOIN_OTHER:
    case WIFI_JOIN_FALLBACK_FAILED:
        wifichange_sendmqtt(WIFI_STATUS_FAILED);
        request_reboot();
        break;
    default: break;
    }
}

int wifi_change_sendmqtt_init(void) {
    std::lock_guard<std::mutex> lock(g_wifi_mutex);
    switch (compare_ssid_with_file()) {
    case -1: settle_without_file(); break;
    case 1: settle_changed(); break;
    case 0: settle_unchanged(); break;
    default: break;
    }
    return 0;
}
