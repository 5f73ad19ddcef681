// Placeholders for the Wi-Fi operations that are not written yet; each says so once.
#include <atomic>

#include "modules/logger/mylog.h"
#include "modules/network/network.h"

#define PLACEHOLDER_ONCE(name)                                             \
    do {                                                                   \
        static std::atomic<bool> said{false};                              \
        if (!said.exchange(true)) my_zlog_warn("placeholder: %s", name);   \
    } while (0)

void scan_wifi_json(void) { PLACEHOLDER_ONCE("scan_wifi_json"); }
void wifi_change_recmqtt(const cJSON *) { PLACEHOLDER_ONCE("wifi_change_recmqtt"); }
int wifi_change_sendmqtt_init(void) { PLACEHOLDER_ONCE("wifi_change_sendmqtt_init"); return 0; }
