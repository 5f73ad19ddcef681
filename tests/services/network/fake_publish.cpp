// Records every publish instead of sending it.
#include "tests/services/network/fake_publish.h"

#include <mutex>

#include "modules/publish/mqtt_publish.h"

static std::mutex s_published_mutex;
static std::vector<published_message> s_published;

int mqtt_publish(const char *topic, const char *text) {
    std::lock_guard<std::mutex> lock(s_published_mutex);
    s_published.push_back({topic ? topic : "", text ? text : ""});
    return 0;
}

void mqtt_publish_set_client(struct mosquitto *) {}

std::vector<published_message> published_messages(void) {
    std::lock_guard<std::mutex> lock(s_published_mutex);
    return s_published;
}

void published_clear(void) {
    std::lock_guard<std::mutex> lock(s_published_mutex);
    s_published.clear();
}
