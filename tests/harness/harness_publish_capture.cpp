// Captures what would have been published (see harness_publish_capture.h).
#include "tests/harness/harness_publish_capture.h"

#include <mutex>

#include "modules/publish/mqtt_publish.h"

namespace {
std::mutex g_capture_mutex; // guards g_captured
std::vector<captured_publish> g_captured;
int g_result = 0;
} // namespace

// As the real call: a missing topic or text is refused.
int mqtt_publish(const char *topic, const char *text) {
    if (topic == nullptr || text == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_captured.push_back({topic, text});
    return g_result;
}

void mqtt_publish_set_client(struct mosquitto *) {}

std::vector<captured_publish> publish_capture_all(void) {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    return g_captured;
}

std::vector<captured_publish> publish_capture_take(void) {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    std::vector<captured_publish> out;
    out.swap(g_captured);
    return out;
}

void publish_capture_clear(void) { publish_capture_take(); }

void publish_capture_fail_with(int rc) {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_result = rc;
}
