// The reply envelope: every message the controller sends but the turret angle goes out through
// here, so its shape, its log line and the report of a failed publish live in one place.
#include <mosquitto.h>

#include "modules/logger/mylog.h"
#include "modules/publish/mqtt_publish.h"
#include "modules/runtime/json_owner.h"

namespace {

// The tree {"body":body,"head":{"message_type":type}}; body is taken over. Null on failure.
core_json_tree envelope_tree(int type, cJSON *body) {
    core_json_tree owned_body(body);
    if (!owned_body) return nullptr;
    core_json_tree root(cJSON_CreateObject());
    if (!root || !cJSON_AddItemToObject(root.get(), "body", owned_body.get())) return nullptr;
    owned_body.release();
    cJSON *head = cJSON_AddObjectToObject(root.get(), "head");
    if (!head || !cJSON_AddNumberToObject(head, "message_type", type)) return nullptr;
    return root;
}

std::string print_tree(const core_json_tree &root, bool formatted) {
    if (!root) return "";
    core_json_text text(formatted ? cJSON_Print(root.get()) : cJSON_PrintUnformatted(root.get()));
    return text ? std::string(text.get()) : std::string();
}

int publish_one(const char *topic, int type, const std::string &text) {
    int rc = mqtt_publish(topic, text.c_str());
    if (rc != 0)
        my_zlog_warn("消息%d发布到%s失败: %s", type, topic ? topic : "(无主题)",
                     rc > 0 ? mosquitto_strerror(rc) : "no client");
    return rc;
}

} // namespace

std::string mqtt_envelope_text(int type, cJSON *body, bool formatted) {
    return print_tree(envelope_tree(type, body), formatted);
}

int mqtt_publish_envelope(const char *topic, int type, cJSON *body, const mqtt_envelope_style &style) {
    core_json_tree shown(style.shown_body);
    std::string text = mqtt_envelope_text(type, body, style.formatted);
    if (text.empty()) {
        my_zlog_error("消息%d创建失败", type);
        return -2;
    }
    if (shown) {
        std::string shown_text = mqtt_envelope_text(type, shown.release(), style.formatted);
        my_zlog_debug("%s", shown_text.c_str());
    } else {
        my_zlog_debug("%s", text.c_str());
    }
    int rc = publish_one(topic, type, text);
    if (style.also_to) {
        int also = publish_one(style.also_to, type, text);
        if (rc == 0) rc = also;
    }
    return rc;
}
