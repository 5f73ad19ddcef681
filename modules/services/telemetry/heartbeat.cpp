// The heartbeat (board address, identity, battery, temperature, version) every 30 ticks, and on
// the tanks with a turret sensor the turret angle on every tick.
#include <cstdio>
#include <string>

#include "modules/drivers/control.h"
#include "modules/drivers/model_table.h"
#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/outputs/device_type.h"
#include "modules/publish/mqtt_publish.h"
#include "modules/runtime/core.h"
#include "modules/runtime/json_owner.h"
#include "modules/runtime/watchdog.h"
#include "modules/sensors/sensors.h"
#include "modules/services/telemetry/telemetry.h"

namespace {

constexpr float NO_MONITOR_VOLTS = 0.5f; // a power monitor reading this or less is not fitted
constexpr int ANGLE_LOG_EVERY = 200;

int angle_i = 0; // angle reports since the last one logged; heartbeat thread only

} // namespace

void heartbeat_converter_power(float input0, float input1, float *volts, float *amperes) {
    // Both taps sit behind 2:5 dividers; the current is read from the drop between them.
    float v = input0 * 5 / 2;
    float j = input1 * 5 / 2;
    *volts = v;
    *amperes = (j - v) * 100;
}

namespace {

// The heartbeat's body; null when it could not be built.
cJSON *heartbeat_body(const char *ip, const char *id, const char *volts, const char *amperes,
                      const char *temperature, const char *version) {
    core_json_tree body(cJSON_CreateObject());
    if (!body || !cJSON_AddStringToObject(body.get(), "ip", ip) ||
        !cJSON_AddStringToObject(body.get(), "ID", id) || !cJSON_AddStringToObject(body.get(), "V", volts) ||
        !cJSON_AddStringToObject(body.get(), "I", amperes) ||
        !cJSON_AddStringToObject(body.get(), "Tem", temperature))
        return nullptr;
    if (version && !cJSON_AddStringToObject(body.get(), "version", version)) return nullptr;
    return body.release();
}

} // namespace

int heartbeat_send(void) {
    float volts = ina226_readbusvoltage();
    float amperes = ina226_readcurrent();
    my_zlog_debug("%.2f", volts);
    if (volts <= NO_MONITOR_VOLTS) {
        // Input 0 first: the order of a call's arguments is unspecified.
        float input0 = ads1115_read_channel(0);
        float input1 = ads1115_read_channel(1);
        heartbeat_converter_power(input0, input1, &volts, &amperes);
        my_zlog_debug("%.2f", volts);
    }
    char volts_text[24];
    char amperes_text[24];
    snprintf(volts_text, sizeof volts_text, "%.2f", volts);
    snprintf(amperes_text, sizeof amperes_text, "%.2f", amperes);

    // Only while idle: the sag under motor load must not raise the alarm.
    if (watchdog_idle()) alarm_control(volts);

    const char *version = program_version();
    if (heat_tem() != 0) my_zlog_debug("获取cpu温度失败");
    ipaddr_obtain();

    // "ID" carries the command topic ("app2dev/<ID>"), not the bare ID, and the version keeps the
    // line feed of its file: the app and the server parse the heartbeat as it is, so keep both.
    cJSON *body = heartbeat_body(g_ip_address, mqtt_topic_app2dev_number(), volts_text, amperes_text,
                                 g_temperature, version);
    if (body == nullptr) {
        my_zlog_error("心跳消息创建失败");
        return -1;
    }
    mqtt_envelope_style both;
    both.also_to = mqtt_topic_pure_number();
    mqtt_publish_envelope(mqtt_topic_dev2app_number(), 1, body, both);
    return 0;
}

int angle_mqtt_send(void) {
    double angle = tank_angle();
    std::string topic = std::string("dev_rtinfo/") + mqtt_topic_pure_number();
    core_json_tree root(cJSON_CreateObject());
    if (!root || !cJSON_AddStringToObject(root.get(), "type", "tank_angle") ||
        !cJSON_AddNumberToObject(root.get(), "angle", angle))
        return -1;
    core_json_text text(cJSON_PrintUnformatted(root.get()));
    if (!text) return -1;
    if (++angle_i >= ANGLE_LOG_EVERY) {
        my_zlog_debug("%s", text.get());
        angle_i = 0;
    }
    mqtt_publish(topic.c_str(), text.get());
    return 0;
}

// The heartbeat ticker's work on one tick (no write of its own): a heartbeat every 30 ticks,
// the turret angle on every tick of a model that streams it.
void mqtt_beat_wirte(void) {
    if (g_heartbeat_count.load(std::memory_order_relaxed) >= MODEL_HEARTBEAT_TICKS) {
        heartbeat_send();
        g_heartbeat_count.store(0, std::memory_order_relaxed);
    }
    if (model_turret_stream(g_device_type.load(std::memory_order_relaxed))) angle_mqtt_send();
}
