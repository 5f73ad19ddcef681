// Remote configuration at start-up: the HTTP request and its pieces.
#pragma once

#include <cstddef>

// Growing, always zero-terminated response text.
struct http_response {
    char *memory;
    size_t size;
};

// Replies larger than this are refused (the transfer is aborted).
constexpr size_t k_config_reply_max = 1 << 20;

int request_date_open(void);
// The request body {"device_id": ...} (the caller releases it with cJSON_free), or null.
char *wirte_json(void);
size_t WriteMemoryCallback(void *contents, size_t size, size_t nmemb, void *userp);

// Time limits of the request in milliseconds: connect, whole transfer. Tests shorten them.
struct config_time_limits {
    long connect_ms;
    long total_ms;
};
config_time_limits config_time_limits_get(void);
void config_time_limits_set(config_time_limits limits);
