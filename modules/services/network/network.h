// Wi-Fi through NetworkManager: the scan report, joins with fall-back, and the change of
// network that spans a reboot.
#pragma once

#include <cjson/cJSON.h>

void scan_wifi_json(void);                                    // the scan: publishes 3003
void wifi_change_recmqtt(const cJSON *body);                  // the change a 2004 body asks for
void wifi_change_run(const char *ssid, const char *password); // the change itself
int wifi_change_sendmqtt_init(void); // start-up check, once, from the heartbeat thread
