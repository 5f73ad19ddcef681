// Wi-Fi through NetworkManager: the scan report, joins with fall-back, and the change of
// network that spans a reboot.
#pragma once

#include <cjson/cJSON.h>

void scan_wifi_json(void);                      // message 2003: publishes 3003
void wifi_change_recmqtt(const cJSON *body);    // message 2004
int wifi_change_sendmqtt_init(void);            // start-up check, once, from the heartbeat thread
