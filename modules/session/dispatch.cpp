// The message envelope and the table of incoming types: an accepted envelope resets the command
// watchdog (a token-checked one only once authorised), then its type's handler runs where its
// row says: on the session thread, or on the command worker.
#include "modules/session/mqtt_dispatch.h"

#include <cstdint>

#include "modules/drivers/control.h"
#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/outputs/output.h"
#include "modules/runtime/core.h"
#include "modules/runtime/proc.h"
#include "modules/runtime/watchdog.h"
#include "modules/services/media/media.h"
#include "modules/services/network/network.h"
#include "modules/session/mqtt.h"
#include "modules/session/mqtt_auth.h"
#include "modules/session/mqtt_worker.h"

namespace {

uint8_t g_valt[3];  // the control triple [type, mode, val] of the last drive or pin command
int g_message_type; // type of the last accepted envelope

const cJSON *member(const cJSON *object, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(object, key);
}

// cJSON's integer view (fraction dropped, saturated; 0 for a non-number), cut to its low byte.
uint8_t low_byte(const cJSON *item) { return (uint8_t)item->valueint; }

// The token check of a guarded row. A refused command does not feed the watchdog: a stream of
// them must not keep a motor running that an earlier command started.
bool message_judyverify(const cJSON *body) {
    receive_jwt(body);
    if (g_verify_index != 0) {
        my_zlog_warn("验证不通过");
        return false;
    }
    watchdog_feed();
    return true;
}

void refresh_cam_handler(const cJSON *) { refresh_cam(); }
void audio_handler(const cJSON *body) { audioplay_mqtt_receive(body); }
void change_name_handler(const cJSON *body) { device_mqttchange_name(body); }
void scan_wifi_handler(const cJSON *) { scan_wifi_json(); }
void verify_answer_handler(const cJSON *body) { message2006_verify(body); }
void reboot_handler(const cJSON *) { proc_reboot(); }

// The classes of worker jobs: a second job of a class is refused while one waits, a repeated
// scan, refresh or reboot is answered by the one waiting.
const mqtt_queue_class k_wifi_jobs = {"WiFi", "WiFi查询已在等待，合并"};
const mqtt_queue_class k_camera_jobs = {"摄像头", "刷新已在等待，合并"};
const mqtt_queue_class k_identity_jobs = {"设备号", nullptr};
const mqtt_queue_class k_reboot_jobs = {"重启", "重启已在等待，合并"};

const mqtt_runs SESSION = MQTT_RUN_SESSION;
const mqtt_runs WORKER = MQTT_RUN_WORKER;

} // namespace

// clang-format off
const mqtt_message_row g_mqtt_message_table[] = {
    /* type  guarded  runs     queue             merges  handler                 line after the handler */
    {  2,    true,    WORKER,  &k_camera_jobs,   true,   refresh_cam_handler,    "进入刷新"           },
    {  3,    true,    SESSION, nullptr,          false,  message_3,              "进入pwm控制"        },
    {  4,    true,    SESSION, nullptr,          false,  message_4,              "进入引脚控制"       },
    {  2001, false,   SESSION, nullptr,          false,  audio_handler,          "进入音频播放"       },
    {  2002, false,   WORKER,  &k_identity_jobs, false,  change_name_handler,    "进入修改设备号"     },
    {  2003, false,   WORKER,  &k_wifi_jobs,     true,   scan_wifi_handler,      "进入查询WiFi"       },
    {  2004, false,   WORKER,  &k_wifi_jobs,     false,  wifi_change_recmqtt,    "进入修改WiFi"       },
    {  2006, false,   SESSION, nullptr,          false,  verify_answer_handler,  "进入消息为2006验证" },
    {  2011, false,   WORKER,  &k_reboot_jobs,   true,   reboot_handler,         "重启成功"           },
    {  2012, false,   WORKER,  &k_camera_jobs,   true,   refresh_cam_handler,    "刷新成功"           },
    {  -1,   false,   SESSION, nullptr,          false,  nullptr,                nullptr              },
};
// clang-format on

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
    my_zlog_debug("设备ID: %.*s", mylog_outside(id->valuestring), id->valuestring);
    my_zlog_debug("日期: %.*s", mylog_outside(date->valuestring), date->valuestring);
    return 0;
}

int mqtt_dispatch_table(const mqtt_message_row *table, const cJSON *root) {
    const cJSON *head = cJSON_IsObject(root) ? member(root, "head") : nullptr;
    const cJSON *type = cJSON_IsObject(head) ? member(head, "message_type") : nullptr;
    if (!cJSON_IsNumber(type)) return 3;
    const cJSON *body = member(root, "body");
    if (!cJSON_IsObject(body)) return 1;

    const mqtt_message_row *row = table;
    while (row->type != -1 && row->type != type->valueint) row++;
    // Every other accepted envelope feeds the watchdog, whatever its type: peers send some as
    // keep-alives. A guarded one feeds it only once its token check has passed.
    if (!row->guarded) watchdog_feed();
    g_message_type = type->valueint;
    my_zlog_debug("message_type: %d", g_message_type);

    if (row->handler == nullptr) return 0;
    if (row->guarded && !message_judyverify(body)) {
        my_zlog_debug("%s", row->done_line);
        return 0;
    }
    if (row->runs == MQTT_RUN_WORKER) {
        // The worker logs the line once the handler has run; a job refused or answered by the
        // one waiting gets it here, as a handler that returned at once would.
        if (mqtt_worker_submit(row, body) != MQTT_JOB_QUEUED) my_zlog_debug("%s", row->done_line);
        return 0;
    }
    row->handler(body);
    my_zlog_debug("%s", row->done_line);
    return 0;
}

int device_message_receive(const cJSON *root) { return mqtt_dispatch_table(g_mqtt_message_table, root); }

uint8_t *mqtt_dispatch_valt(void) { return g_valt; }
int mqtt_dispatch_message_type(void) { return g_message_type; }
void mqtt_dispatch_state_reset(void) {
    g_valt[0] = g_valt[1] = g_valt[2] = 0;
    g_message_type = 0;
}
