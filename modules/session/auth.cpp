// Command authorisation by token. The controller cannot judge a token: it checks the expiry and
// asks the server (3006), whose answer (2006) may block every guarded command until it confirms.
#include "modules/session/mqtt_auth.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/publish/mqtt_publish.h"
#include "modules/runtime/json_owner.h"
#include "modules/runtime/sys.h"

int g_verify_index = 0;

namespace {

bool g_secret_key_index = true; // adopt-next: the next token seen becomes the reference
std::string g_secret_key;       // the reference token, kept and compared whole
bool g_service_verify = true;   // the server's verdict: false after a refusing answer
char g_only_id_middle[11];      // id of the last verification request

const char k_id_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const int k_id_length = 10;
// A token that stays the same is verified again once this much has passed since the last
// request: the 12 000 ticks of 5 ms the re-check was first counted in.
const int64_t k_recheck_ms = 60000;
const int64_t k_tick_ms = 5;       // the unit of the re-check's log lines
const int64_t k_ticks_cap = 20000; // and their cap

// When the last verification request went out (monotonic ms). None yet at start, so the first
// guarded command with an unexpired token sends one.
bool s_requested = false;
int64_t s_requested_ms = 0;

bool recheck_due(void) { return !s_requested || sys_monotonic_ms() - s_requested_ms > k_recheck_ms; }

void requested_now(void) {
    s_requested = true;
    s_requested_ms = sys_monotonic_ms();
}

// The time since the last request in 5 ms ticks, as the re-check's log lines give it.
int since_request_ticks(void) {
    if (!s_requested) return (int)k_ticks_cap;
    int64_t ticks = (sys_monotonic_ms() - s_requested_ms) / k_tick_ms;
    return (int)(ticks < k_ticks_cap ? ticks : k_ticks_cap);
}

const char *string_member(const cJSON *object, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The verification request's body, with "data" holding data_text. Null on failure.
cJSON *request_body(const char *data_text, const char *id) {
    core_json_tree body(cJSON_CreateObject());
    if (!body || !cJSON_AddStringToObject(body.get(), "data", data_text) ||
        !cJSON_AddStringToObject(body.get(), "only_id", id))
        return nullptr;
    return body.release();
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

    // The log shows the request with the token masked; without that copy nothing goes out.
    mqtt_envelope_style masked;
    masked.shown_body = request_body(mqtt_token_mask(token).c_str(), id.get());
    if (masked.shown_body == nullptr) return;
    mqtt_publish_envelope(mqtt_topic_pure_number(), 3006, request_body(token, id.get()), masked);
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
        requested_now();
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
        if (recheck_due()) {
            send_jwtser(token);
            my_zlog_debug("在有效期内");
            requested_now();
            my_zlog_info("count: %d", since_request_ticks());
            my_zlog_debug("g_verify_count=%d", since_request_ticks());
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

void mqtt_auth_state_reset(void) {
    g_secret_key_index = true;
    g_secret_key.clear();
    g_verify_index = 0;
    g_service_verify = true;
    g_only_id_middle[0] = '\0';
    s_requested = false;
    s_requested_ms = 0;
}

int64_t mqtt_auth_since_request_ms(void) { return s_requested ? sys_monotonic_ms() - s_requested_ms : -1; }

const std::string &mqtt_auth_reference(void) { return g_secret_key; }
bool mqtt_auth_adopt_next(void) { return g_secret_key_index; }
const char *mqtt_auth_request_id(void) { return g_only_id_middle; }
bool mqtt_auth_server_verdict(void) { return g_service_verify; }
void mqtt_auth_set_server_verdict(bool good) { g_service_verify = good; }
