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
