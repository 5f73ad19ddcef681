// Placeholders for the command channel while it is not written yet; each says so once.
#include <atomic>

#include "modules/logger/mylog.h"
#include "modules/mqtt/mqtt.h"
#include "modules/mqtt/mqtt_publish.h"

#define PLACEHOLDER_ONCE(name)                                             \
    do {                                                                   \
        static std::atomic<bool> said{false};                              \
        if (!said.exchange(true)) my_zlog_warn("placeholder: %s", name);   \
    } while (0)

uint8_t g_valt[3];

int mqtt_publish(const char *, const char *) { PLACEHOLDER_ONCE("mqtt_publish"); return -1; }
void mqtt_publish_set_client(struct mosquitto *) {}
void *thread_mqtt_reconnect(void *) { PLACEHOLDER_ONCE("thread_mqtt_reconnect"); return nullptr; }
int device_message_receive(const cJSON *) { return 0; }
void mqtt_beat_wirte(void) { PLACEHOLDER_ONCE("mqtt_beat_wirte"); }
