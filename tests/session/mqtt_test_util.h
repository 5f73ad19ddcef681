// Helpers shared by the command-channel unit tests: a clean authorisation state, envelopes built
// with cJSON, and the verification requests among the captured publishes.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "modules/identity/device.h"
#include "modules/runtime/core.h"
#include "modules/runtime/json_owner.h"
#include "modules/runtime/testing.h"
#include "modules/runtime/watchdog.h"
#include "modules/session/mqtt.h"
#include "modules/session/mqtt_auth.h"
#include "modules/session/mqtt_dispatch.h"
#include "modules/session/mqtt_session.h"
#include "modules/session/mqtt_worker.h"
#include "modules/session/testing.h"
#include "tests/harness/harness_publish_capture.h"

// Back to the state after start-up (no verification request sent yet, so the first unexpired
// token is verified at once), with the vehicle at rest: a message that feeds the watchdog ends it.
inline void mqtt_test_reset(void) {
    mqtt_auth_state_reset();
    watchdog_state_rest();
    mqtt_dispatch_state_reset();
    publish_capture_clear();
}

inline std::string future_time(void) { return std::to_string((long long)time(nullptr) + 3600); }

// {"head":{"message_type":type},"body":body}; takes ownership of body.
inline std::string envelope(int type, cJSON *body) {
    core_json_tree root(cJSON_CreateObject());
    cJSON *head = cJSON_AddObjectToObject(root.get(), "head");
    cJSON_AddNumberToObject(head, "message_type", type);
    cJSON_AddItemToObject(root.get(), "body", body);
    core_json_text text(cJSON_PrintUnformatted(root.get()));
    return text.get();
}

// A drive command body with the token fields and pwm_ctrl {type, mode, val}.
inline cJSON *drive_body(const std::string &token, const std::string &token_time, int type, int mode,
                         int val) {
    cJSON *body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "token", token.c_str());
    cJSON_AddStringToObject(body, "token_time", token_time.c_str());
    cJSON *pwm = cJSON_AddObjectToObject(body, "pwm_ctrl");
    cJSON_AddNumberToObject(pwm, "type", type);
    cJSON_AddNumberToObject(pwm, "mode", mode);
    cJSON_AddNumberToObject(pwm, "val", val);
    cJSON_AddObjectToObject(body, "pin_setctrl");
    return body;
}

// Handles one message from the server's topic as the session thread does, and returns once the
// command worker has run whatever it queued (the worker lives for this one message).
inline int handle_text(const std::string &text) {
    mqtt_worker_start();
    int rc = mqtt_message_handle(mqtt_topic_ser2dev_number(), text.data(), text.size());
    mqtt_worker_wait_idle();
    mqtt_worker_stop();
    return rc;
}

struct verify_request {
    std::string data;
    std::string only_id;
    std::string text;
};

// The 3006 requests among the publishes since the last take; other publishes are dropped.
inline std::vector<verify_request> take_verify_requests(void) {
    std::vector<verify_request> out;
    for (const captured_publish &p : publish_capture_take()) {
        if (p.topic != mqtt_topic_pure_number()) continue;
        core_json_tree root(cJSON_Parse(p.text.c_str()));
        const cJSON *head = cJSON_GetObjectItemCaseSensitive(root.get(), "head");
        const cJSON *type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
        if (!cJSON_IsNumber(type) || type->valueint != 3006) continue;
        const cJSON *body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
        const cJSON *data = cJSON_GetObjectItemCaseSensitive(body, "data");
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(body, "only_id");
        out.push_back({cJSON_IsString(data) ? data->valuestring : "",
                       cJSON_IsString(id) ? id->valuestring : "", p.text});
    }
    return out;
}
