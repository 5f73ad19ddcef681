// Parsing of the broker list: items separated by commas, each host[:port] or [IPv6][:port].
#include "modules/session/broker_list.h"

#include <arpa/inet.h>

#include <cctype>

namespace {

std::string trimmed(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b])) b++;
    while (e > b && isspace((unsigned char)s[e - 1])) e--;
    return s.substr(b, e - b);
}

// Digits only, 1 to 65535.
bool port_parse(const std::string &text, int *port) {
    if (text.empty() || text.size() > 5) return false;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
    *port = (int)n;
    return true;
}

// An IPv6 address, with an optional zone ("fe80::1%wlan0").
bool ipv6_address(const std::string &host) {
    size_t percent = host.find('%');
    std::string address = host.substr(0, percent);
    if (percent != std::string::npos) {
        std::string zone = host.substr(percent + 1);
        if (zone.empty()) return false;
        for (char c : zone)
            if (!isalnum((unsigned char)c) && c != '-' && c != '_' && c != '.') return false;
    }
    unsigned char bytes[16];
    return inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

// A host name or address as the session would hand it to the resolver: no blank or control
// character, and a colon only inside an IPv6 address (so that "host:1883:1" is no host).
bool host_check(const std::string &host, bool bracketed, const std::string &item, std::string *error) {
    if (host.empty()) {
        *error = "no host in \"" + item + "\"";
        return false;
    }
    for (char c : host) {
        if ((unsigned char)c <= ' ' || c == 0x7f) {
            *error = "blank or control character in the host of \"" + item + "\"";
            return false;
        }
    }
    if ((bracketed || host.find(':') != std::string::npos) && !ipv6_address(host)) {
        *error = "\"" + host + "\" in \"" + item +
                 "\" is not an IPv6 address (an IPv6 address with a port is written [ADDRESS]:PORT)";
        return false;
    }
    return true;
}

// One item; *error names the item when it is refused.
bool item_parse(const std::string &item, int default_port, broker_address *out, std::string *error) {
    std::string host = item, port_text;
    bool has_port = false;
    bool bracketed = !item.empty() && item[0] == '[';
    if (bracketed) {
        size_t close = item.find(']');
        if (close == std::string::npos) {
            *error = "unclosed bracket in \"" + item + "\"";
            return false;
        }
        host = item.substr(1, close - 1);
        std::string rest = item.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                *error = "unexpected text after \"]\" in \"" + item + "\"";
                return false;
            }
            has_port = true;
            port_text = rest.substr(1);
        }
    } else {
        size_t colon = item.find(':');
        // Two colons or more: a bare IPv6 address, which carries no port.
        if (colon != std::string::npos && item.find(':', colon + 1) == std::string::npos) {
            host = item.substr(0, colon);
            port_text = item.substr(colon + 1);
            has_port = true;
        }
    }
    if (!host_check(host, bracketed, item, error)) return false;
    out->host = host;
    out->port = default_port;
    if (has_port && !port_parse(port_text, &out->port)) {
        *error = "bad port \"" + port_text + "\" in \"" + item + "\" (1 to 65535)";
        return false;
    }
    return true;
}

} // namespace

int broker_list_parse(const std::string &text, int default_port, std::vector<broker_address> *out,
                      std::string *error) {
    std::vector<broker_address> list;
    std::string why;
    if (trimmed(text).empty()) {
        why = "the list is empty";
    } else {
        size_t start = 0;
        for (;;) {
            size_t comma = text.find(',', start);
            std::string item =
                trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (item.empty()) {
                why = "empty item at position " + std::to_string(list.size() + 1);
                break;
            }
            broker_address a;
            if (!item_parse(item, default_port, &a, &why)) break;
            list.push_back(a);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (!why.empty()) {
        if (error) *error = why;
        return -1;
    }
    if (out) *out = list;
    return 0;
}
