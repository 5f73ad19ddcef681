// The command channel: the broker session loop, the dispatch of incoming envelopes and token
// authorisation.
#pragma once

#include <cstdint>

#include <cjson/cJSON.h>

// Broker session thread entry.
void *thread_mqtt_reconnect(void *arg);
// Dispatch of one parsed message: 0 accepted, 3 bad head, 1 bad body.
int device_message_receive(const cJSON *root);
