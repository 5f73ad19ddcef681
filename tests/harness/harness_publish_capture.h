// The one stand-in for the session's publish call in unit tests: every publish is kept, in
// order, instead of sent. Link the object library car_test_mqtt_capture instead of a live
// client (it always wins over the real publish of car_publish).
#pragma once

#include <string>
#include <vector>

struct captured_publish {
    std::string topic;
    std::string text;
};

// Everything published since the last take or clear, in order.
std::vector<captured_publish> publish_capture_all(void);
// The same, then forgets it.
std::vector<captured_publish> publish_capture_take(void);
void publish_capture_clear(void);
// From now on publishes are kept but answered with rc (0: success again), as a lost broker
// connection answers them.
void publish_capture_fail_with(int rc);
