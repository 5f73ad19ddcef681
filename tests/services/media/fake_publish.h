// A stand-in for the session's publish call: the media tests capture what would be sent.
#pragma once

#include <string>
#include <vector>

struct published_message {
    std::string topic;
    std::string text;
};

// Everything published since the last clear, in order.
std::vector<published_message> fake_published(void);
void fake_published_clear(void);
