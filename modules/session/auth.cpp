// Command authorisation by token. The controller cannot judge a token: it checks the expiry and
// asks the server (3006), whose answer (2006) may block every guarded command until it confirms.
#include "modules/session/mqtt_auth.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/publish/mqtt_publish.h"
#include "modules/runtime/core.h"
#include "modules/runtime/json_owner.h"

bool g_secret_key_index = true;
std::string g_secret_key;
int g_verify_index = 0;
bool g_service_verify = true;
char g_only_id_middle[11];

namespace {

const char k_id_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const int k_id_length = 10;
const int32_t k_recheck_ticks = 12000; // 5 ms ticks: about 60 s

const char *string_member(const cJSON *object, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The verification request as sent, with "data" holding data_text.
core_json_tree request_tree(const char *data_text, const char *id) {
    core_json_tree root(cJSON_CreateObject());
    if (!root) return root;
    cJSON *body = cJSON_AddObjectToObject(root.get(), "body");
    cJSON *head = body ? cJSON_AddObjectToObject(root.get(), "head") : nullptr;
    if (!head || !cJSON_AddStringToObject(body, "data", data_text) ||
        !cJSON_AddStringToObject(body, "only_id", id) || !cJSON_AddNumberToObject(head, "message_type", 3006))
        root.reset();
    return root;
}

} // namespace

std::string mqtt_token_mask(const char *token) {
    return "<" + std::to_string(token ? strlen(token) : 0) + " chars>";
}

char *generate_random_id(void) {
    char *id = static_cast<char *>(malloc(k_id_length + 1));
    if (id == nullptr) return nullptr;
    for (int i = 0; i < k_id_length; i++) id[i] = k_id_alphabet[rand() % 62];
    id[k_id_length] = '\0';
    return id;
}

void send_jwtser(const char *token) {
    core_malloc_text id(generate_random_id());
    if (!id) return;
    my_zlog_debug("%s", id.get());
    snprintf(g_only_id_middle, sizeof g_only_id_middle, "%s", id.get());

    core_json_tree root = request_tree(token, id.get());
    core_json_text text(root ? cJSON_PrintUnformatted(root.get()) : nullptr);
    if (!text) return;
    core_json_tree shown = request_tree(mqtt_token_mask(token).c_str(), id.get());
    core_json_text shown_text(shown ? cJSON_PrintUnformatted(shown.get()) : nullptr);
    if (shown_text) my_zlog_debug("%s", shown_text.get());

    const char *topic = mqtt_topic_pure_number();
    if (topic) mqtt_publish(topic, text.get());
}

int receive_jwt(const cJSON *body) {
    const char *token = string_member(body, "token");
    const char *token_time = string_member(body, "token_time");
    if (token == nullptr || token_time == nullptr) {
        my_zlog_debug("验证为空");
        g_verify_index = 1;
        return 1;
    }

    if (g_secret_key_index) {
        my_zlog_notice("topic相同");
        g_secret_key = token;
        g_secret_key_index = false;
    } else if (g_secret_key != token) {
        send_jwtser(token);
        g_secret_key_index = true;
        {
            std::lock_guard<std::mutex> lock(g_verify_mutex);
            g_verify_count = 0;
        }
        my_zlog_notice("topic不同，验证完成");
    }

    // Sign, overflow and text without digits all end up as an expiry that is not ahead.
    int64_t expiry = (int64_t)strtoull(token_time, nullptr, 10);
    int64_t now = (int64_t)time(nullptr);
    my_zlog_debug("目前时间戳:%1" PRId64, now);
    my_zlog_debug("token时间戳:%1" PRId64, expiry);

    if (expiry > now) {
        if (g_service_verify) g_verify_index = 0;
        my_zlog_debug("g_verify_index= %d ", g_verify_index);
        if (g_verify_count > k_recheck_ticks) {
            send_jwtser(token);
            my_zlog_debug("在有效期内");
            {
                std::lock_guard<std::mutex> lock(g_verify_mutex);
                g_verify_count = 0;
                my_zlog_info("count: %d", (int)g_verify_count);
            }
            my_zlog_debug("g_verify_count=%d", (int)g_verify_count);
        }
    } else {
        my_zlog_debug("不在有效期内");
        g_verify_index = 1;
        my_zlog_debug("g_verify_index= %d ", 1);
    }

    my_zlog_info("token: %s", mqtt_token_mask(token).c_str());
    my_zlog_info("token_time: %.*s", mylog_outside(token_time), token_time);
    return 0;
}

int message2006_verify(const cJSON *body) {
    const char *status = string_member(body, "status");
    const char *only_id = string_member(body, "only_id");
    if (status == nullptr || only_id == nullptr) {
        my_zlog_debug("验证为空");
        g_service_verify = false;
        g_verify_index = 1;
        my_zlog_debug("g_verify_index= %d ", 1);
        return 1;
    }
    my_zlog_debug("data: %.*s", mylog_outside(status), status);
    my_zlog_debug("onlyid: %.*s", mylog_outside(only_id), only_id);

    // An empty remembered id (no request sent yet) matches no answer.
    if (g_only_id_middle[0] != '\0' && strcmp(only_id, g_only_id_middle) == 0 && strcmp(status, "1") == 0) {
        my_zlog_debug("获得验证正确");
        g_service_verify = true;
        return 0;
    }
    my_zlog_debug("获得验证c错误，禁止使用");
    g_verify_index = 1;
    my_zlog_debug("g_verify_index= %d ", 1);
    g_service_verify = false;
    return 2;
}
