// The brokers the session may use: CAR_BROKER_HOST read as a comma-separated list of host[:port],
// tried in order and wrapped round.
#pragma once

#include <string>
#include <vector>

struct broker_address {
    std::string host; // a name, an IPv4 address or an IPv6 address (without brackets)
    int port;         // 1 to 65535
};

// Parses a list such as "a.example,b.example:8883,[fd00::1]:1884". An item without a port takes
// default_port; an IPv6 address with a port is written in brackets (a bare IPv6 address is one
// host without a port). Spaces around items are ignored. Returns 0 and fills *out, or -1 with
// a one-line reason in *error (the list is empty, an item is empty, a port is not a number from
// 1 to 65535, a bracket is unclosed).
int broker_list_parse(const std::string &text, int default_port, std::vector<broker_address> *out,
                      std::string *error);
