// Remote configuration: at start-up, when enabled, posts the device ID to the configuration
// server and applies the buzzer, alarm-voltage and firing-speed settings of its reply.
#include "modules/provisioning/device_config.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/provisioning/provisioning.h"
#include "modules/runtime/json_owner.h"
#include "modules/settings/settings.h"

namespace {

// The "errCode" of the last configuration reply that carried one.
int32_t g_errCodeValue = 0;

// Without limits an unreachable server would hold start-up for the library's own time-outs.
struct time_limits {
    long connect_ms;
    long total_ms;
};
time_limits s_limits = {5000, 15000};

struct curl_deleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct slist_deleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// The library's global state lives for this one request.
struct curl_global {
    bool ok;
    curl_global() : ok(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}
    ~curl_global() {
        if (ok) curl_global_cleanup();
    }
};

struct response_holder {
    http_response r;
    response_holder() : r{(char *)malloc(1), 0} {
        if (r.memory) r.memory[0] = '\0';
    }
    ~response_holder() { free(r.memory); }
};

} // namespace

void config_time_limits_set(long connect_ms, long total_ms) { s_limits = {connect_ms, total_ms}; }
long config_time_limit_connect_ms(void) { return s_limits.connect_ms; }
long config_time_limit_total_ms(void) { return s_limits.total_ms; }

size_t WriteMemoryCallback(void *contents, size_t size, size_t nmemb, void *userp) {
    http_response *mem = (http_response *)userp;
    size_t realsize = size * nmemb;
    if (realsize > k_config_reply_max || mem->size + realsize > k_config_reply_max) {
        my_zlog_warn("配置回复过长");
        return 0;
    }
    char *grown = (char *)realloc(mem->memory, mem->size + realsize + 1);
    if (!grown) {
        printf("not enough memory (realloc returned NULL)\n");
        return 0;
    }
    mem->memory = grown;
    memcpy(mem->memory + mem->size, contents, realsize);
    mem->size += realsize;
    mem->memory[mem->size] = '\0';
    return realsize;
}

char *wirte_json(void) {
    core_json_tree root(cJSON_CreateObject());
    if (!root || !cJSON_AddStringToObject(root.get(), "device_id", mqtt_topic_pure_number())) return nullptr;
    char *text = cJSON_PrintUnformatted(root.get());
    if (text) my_zlog_debug("%s", text);
    return text;
}

int analysis_request_json(const char *text) {
    core_json_tree root(cJSON_Parse(text ? text : ""));
    if (!root) {
        const char *at = cJSON_GetErrorPtr();
        fprintf(stderr, "Error before: [%s]\n", at ? at : "");
        return 1;
    }
    const cJSON *data = cJSON_GetObjectItem(root.get(), "data");
    if (!data) {
        my_zlog_warn("date数据段为空");
        return 2;
    }
    const cJSON *err_code = cJSON_GetObjectItem(root.get(), "errCode");
    if (!err_code) {
        my_zlog_warn("errCode数据段为空");
        return 3;
    }
    if (!cJSON_GetObjectItem(root.get(), "errMsg")) my_zlog_warn("errMsg数据段为空");
    if (cJSON_IsNumber(err_code)) {
        g_errCodeValue = err_code->valueint;
        if (g_errCodeValue != 0) return 6;
    }

    const cJSON *item = cJSON_GetObjectItem(data, "enable_buzzer");
    if (cJSON_IsBool(item)) {
        g_enable_buzzer_value = cJSON_IsTrue(item);
        my_zlog_debug("enable_buzzer: %s", g_enable_buzzer_value ? "true" : "false");
    }
    item = cJSON_GetObjectItem(data, "force_version");
    if (cJSON_IsString(item))
        my_zlog_debug("g_force_versionptr: %.*s", mylog_outside(item->valuestring), item->valuestring);
    item = cJSON_GetObjectItem(data, "warn_voltage");
    if (cJSON_IsNumber(item)) {
        g_warn_voltage_value = item->valuedouble;
        my_zlog_debug("g_warn_voltage_value: %.2f", g_warn_voltage_value);
    }
    item = cJSON_GetObjectItem(data, "err_voltage");
    if (cJSON_IsNumber(item)) {
        g_err_voltage_value = item->valuedouble;
        my_zlog_debug("g_err_voltage_value: %.2f", g_err_voltage_value);
    }
    item = cJSON_GetObjectItem(data, "shot_speed");
    if (cJSON_IsNumber(item)) {
        if (item->valuedouble >= 0.0 && item->valuedouble <= 1.0) g_shot_speed_value = item->valuedouble;
        my_zlog_debug("g_shot_speed_value: %.2f", g_shot_speed_value);
    }
    return 0;
}

int request_date_open(void) {
    curl_global global;
    if (!global.ok) return 1;
    std::unique_ptr<CURL, curl_deleter> curl(curl_easy_init());
    if (!curl) return 1;
    response_holder response;
    core_json_text body(wirte_json());
    std::unique_ptr<curl_slist, slist_deleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!response.r.memory || !body || !headers) return 1;

    std::string url = "http://" + settings().config_server_host + "/api/v1/device/config";
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, (void *)&response.r);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, s_limits.connect_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, s_limits.total_ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);

    CURLcode res = curl_easy_perform(c);
    if (res != CURLE_OK) {
        fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
    } else {
        my_zlog_debug("%.*s", mylog_outside(response.r.memory), response.r.memory);
        analysis_request_json(response.r.memory);
    }
    return 0;
}

int request_date(void) {
    if (!settings().fetch_config_at_start) {
        my_zlog_info("HTTP Mode 2: 执行代码B");
        return 0;
    }
    return request_date_open();
}

int32_t device_config_err_code(void) { return g_errCodeValue; }

void device_config_err_code_reset(void) { g_errCodeValue = 0; }
