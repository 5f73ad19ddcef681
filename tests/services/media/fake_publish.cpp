// Replaces the session's publish call in the media tests, keeping each message instead.
#include "tests/services/media/fake_publish.h"

#include <mutex>

#include "modules/publish/mqtt_publish.h"

namespace {
std::mutex s_published_mutex;
std::vector<published_message> s_published; // guarded by s_published_mutex
} // namespace

int mqtt_publish(const char *topic, const char *text) {
    std::lock_guard<std::mutex> lock(s_published_mutex);
    s_published.push_back({topic ? topic : "", text ? text : ""});
    return 0;
}

void mqtt_publish_set_client(struct mosquitto *) {}

std::vector<published_message> fake_published(void) {
    std::lock_guard<std::mutex> lock(s_published_mutex);
    return s_published;
}

void fake_published_clear(void) {
    std::lock_guard<std::mutex> lock(s_published_mutex);
    s_published.clear();
}
