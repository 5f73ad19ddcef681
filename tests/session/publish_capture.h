// A stand-in for the session's publish call in unit tests: every publish is kept, in order.
// Link the object library car_test_mqtt_capture instead of a live client.
#pragma once

#include <string>
#include <vector>

struct captured_publish {
    std::string topic;
    std::string text;
};

// Everything published since the last take or clear, then forgets it.
std::vector<captured_publish> publish_capture_take(void);
void publish_capture_clear(void);
