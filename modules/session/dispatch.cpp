// The message envelope and the table of incoming types: every accepted envelope resets the
// command watchdog, then its type's handler runs on the session thread.
#include "modules/session/mqtt_dispatch.h"

#include <cstdint>
#include <mutex>

#include "modules/drivers/control.h"
#include "modules/outputs/output.h"
#include "modules/runtime/core.h"
#include "modules/runtime/proc.h"
#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/services/media/media.h"
#include "modules/session/mqtt.h"
#include "modules/session/mqtt_auth.h"
#include "modules/services/network/network.h"

uint8_t g_valt[3];
int g_message_type;

namespace {

const cJSON *member(const cJSON *object, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(object, key);
}

// cJSON's integer view (fraction dropped, saturated; 0 for a non-number), cut to its low byte.
uint8_t low_byte(const cJSON *item) { return (uint8_t)item->valueint; }

// Runs action when the token check of body authorises it.
void message_judyverify(const cJSON *body, void (*action)(const cJSON *)) {
    receive_jwt(body);
    if (g_verify_index != 0) {
        my_zlog_warn("验证不通过");
        return;
    }
    action(body);
}

void refresh_cam_action(const cJSON *) { refresh_cam(); }
void audio_handler(const cJSON *body) { audioplay_mqtt_receive(body); }
void change_name_handler(const cJSON *body) { device_mqttchange_name(body); }
void scan_wifi_handler(const cJSON *) { scan_wifi_json(); }
void change_wifi_handler(const cJSON *body) { wifi_change_recmqtt(body); }
void verify_answer_handler(const cJSON *body) { message2006_verify(body); }
void reboot_handler(const cJSON *) { proc_reboot(); }
void refresh_cam_handler(const cJSON *) { refresh_cam(); }

} // namespace

// clang-format off
const mqtt_message_row g_mqtt_message_table[] = {
    /* type  handler                 line after the handler */
    {  2,    message_2_judyverify,   "进入刷新"           },
    {  3,    message_3_judyverify,   "进入pwm控制"        },
    {  4,    message_4_judyverify,   "进入引脚控制"       },
    {  2001, audio_handler,          "进入音频播放"       },
    {  2002, change_name_handler,    "进入修改设备号"     },
    {  2003, scan_wifi_handler,      "进入查询WiFi"       },
    {  2004, change_wifi_handler,    "进入修改WiFi"       },
    {  2006, verify_answer_handler,  "进入消息为2006验证" },
    {  2011, reboot_handler,         "重启成功"           },
    {  2012, refresh_cam_handler,    "刷新成功"           },
    {  -1,   nullptr,                nullptr              },
};
// clang-format on

void message_2_judyverify(const cJSON *body) { message_judyverify(body, refresh_cam_action); }
void message_3_judyverify(const cJSON *body) { message_judyverify(body, message_3); }
void message_4_judyverify(const cJSON *body) { message_judyverify(body, message_4); }

void message_3(const cJSON *body) {
    const cJSON *pwm = member(body, "pwm_ctrl");
    if (pwm == nullptr || member(body, "pin_setctrl") == nullptr) return;
    const cJSON *mode = member(pwm, "mode");
    const cJSON *type = member(pwm, "type");
    const cJSON *val = member(pwm, "val");
    if (mode == nullptr || type == nullptr || val == nullptr) return;
    g_valt[0] = low_byte(type);
    g_valt[1] = low_byte(mode);
    g_valt[2] = low_byte(val);
    my_zlog_debug("typeTemp:%d", g_valt[0]);
    my_zlog_debug("modeTemp:%d", g_valt[1]);
    my_zlog_debug("valTemp:%d", g_valt[2]);
    device_walk_control(g_device_type, g_valt);
}

void message_4(const cJSON *body) {
    const cJSON *pins = member(body, "pin_setctrl");
    if (member(body, "pwm_ctrl") == nullptr || pins == nullptr) return;
    const cJSON *pin_item = member(pins, "pin");
    const cJSON *val_item = member(pins, "val");
    if (pin_item == nullptr || val_item == nullptr) return;
    uint8_t pin = low_byte(pin_item);
    uint8_t value = low_byte(val_item) != 0 ? 1 : 0;
    g_valt[0] = 0;
    g_valt[1] = pin;
    g_valt[2] = value;
    my_zlog_debug("pinTemp:%d", pin);
    my_zlog_debug("valTemp:%d", value);
    pin_value(pin, value);
    pwm_value(pin, value);
    tank_shot_stop_control(g_device_type, pin, value);
}

int device_mqttchange_name(const cJSON *body) {
    const cJSON *id = member(body, "id");
    const cJSON *date = member(body, "date");
    if (!cJSON_IsString(id) || !cJSON_IsString(date)) return 0;
    device_changename_back(date->valuestring, id->valuestring);
    my_zlog_debug("设备ID: %.128s", id->valuestring);
    my_zlog_debug("日期: %.128s", date->valuestring);
    return 0;
}

int device_message_receive(const cJSON *root) {
    const cJSON *head = cJSON_IsObject(root) ? member(root, "head") : nullptr;
    const cJSON *type = cJSON_IsObject(head) ? member(head, "message_type") : nullptr;
    if (!cJSON_IsNumber(type)) return 3;
    const cJSON *body = member(root, "body");
    if (!cJSON_IsObject(body)) return 1;

    {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        g_devcontrol_exit_count = 0;
    }
    g_message_type = type->valueint;
    my_zlog_debug("message_type: %d", g_message_type);

    for (const mqtt_message_row *row = g_mqtt_message_table; row->type != -1; row++) {
        if (row->type == g_message_type) {
            row->handler(body);
            my_zlog_debug("%s", row->done_line);
            break;
        }
    }
    return 0;
}
