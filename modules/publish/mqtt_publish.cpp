// The one client handle that every publisher goes through, and the lock that keeps publishers
// off a client while the session thread replaces it.
#include "modules/publish/mqtt_publish.h"

#include <mosquitto.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_mqtt_client_mutex; // guards mosq, for the whole of each publish
struct mosquitto *mosq = nullptr;

} // namespace

int mqtt_publish(const char *topic, const char *text) {
    if (topic == nullptr || text == nullptr) return -1;
    size_t len = strlen(text);
    if (len > INT_MAX) return MOSQ_ERR_PAYLOAD_SIZE;
    std::lock_guard<std::mutex> lock(g_mqtt_client_mutex);
    if (mosq == nullptr) return -1;
    return mosquitto_publish(mosq, nullptr, topic, (int)len, text, 0, false);
}

void mqtt_publish_set_client(struct mosquitto *client) {
    std::lock_guard<std::mutex> lock(g_mqtt_client_mutex);
    mosq = client;
}
