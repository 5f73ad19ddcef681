// A stand-in for the session's publish call: the network tests link it instead of the real
// one and read back what the Wi-Fi code published.
#pragma once

#include <string>
#include <vector>

struct published_message {
    std::string topic;
    std::string text;
};

std::vector<published_message> published_messages(void);
void published_clear(void);
