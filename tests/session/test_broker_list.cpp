// The broker list of CAR_BROKER_HOST: the lists that are taken, with their hosts and ports, and
// the lists that are refused, each with its reason.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/session/broker_list.h"

namespace {

struct good_case {
    const char *text;
    std::vector<broker_address> expected;
};

const good_case k_good[] = {
    {"localhost", {{"localhost", 1883}}},
    {"10.0.0.2", {{"10.0.0.2", 1883}}},
    {"a.example:8883", {{"a.example", 8883}}},
    {"a,b:2000,c", {{"a", 1883}, {"b", 2000}, {"c", 1883}}},
    {" a , b:1 ", {{"a", 1883}, {"b", 1}}},
    {"b:65535", {{"b", 65535}}},
    {"::1", {{"::1", 1883}}}, // a bare IPv6 address has no port
    {"[::1]", {{"::1", 1883}}},
    {"[fd00::7]:1884,10.0.0.3", {{"fd00::7", 1884}, {"10.0.0.3", 1883}}},
    {"fe80::1%wlan0,[fe80::2%wlan0]:1", {{"fe80::1%wlan0", 1883}, {"fe80::2%wlan0", 1}}},
    {"a:01883", {{"a", 1883}}},
    {"a,a", {{"a", 1883}, {"a", 1883}}}, // the same broker twice is allowed
};

TEST(BrokerList, GoodListsGiveHostsAndPortsInOrder) {
    for (const good_case &c : k_good) {
        std::vector<broker_address> got;
        std::string error;
        ASSERT_EQ(broker_list_parse(c.text, 1883, &got, &error), 0) << c.text << ": " << error;
        ASSERT_EQ(got.size(), c.expected.size()) << c.text;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].host, c.expected[i].host) << c.text << " item " << i;
            EXPECT_EQ(got[i].port, c.expected[i].port) << c.text << " item " << i;
        }
    }
}

TEST(BrokerList, ItemsWithoutPortTakeTheDefault) {
    std::vector<broker_address> got;
    std::string error;
    ASSERT_EQ(broker_list_parse("a,b:5,c", 2222, &got, &error), 0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].port, 2222);
    EXPECT_EQ(got[1].port, 5);
    EXPECT_EQ(got[2].port, 2222);
}

struct bad_case {
    const char *text;
    const char *reason; // part of the error text
};

const bad_case k_bad[] = {
    {"", "empty"},
    {"   ", "empty"},
    {",", "empty item at position 1"},
    {"a,", "empty item at position 2"},
    {",a", "empty item at position 1"},
    {"a,,b", "empty item at position 2"},
    {"a, ,b", "empty item at position 2"},
    {"a:", "bad port"},
    {"a:0", "bad port"},
    {"a:65536", "bad port"},
    {"a:99999999999", "bad port"},
    {"a:-1", "bad port"},
    {"a:+5", "bad port"},
    {"a:12x", "bad port"},
    {"a:1 2", "bad port"},
    {":1883", "no host"},
    {"[]:1883", "no host"},
    {"[::1", "unclosed bracket"},
    {"[::1]x", "after"},
    {"[::1]:", "bad port"},
    {"good,b:70000", "bad port \"70000\" in \"b:70000\""},
    {"host:1883:1", "\"host:1883:1\" in \"host:1883:1\" is not an IPv6 address"},
    {"::1:1883:x", "is not an IPv6 address"},
    {"a b:1883", "blank or control character in the host of \"a b:1883\""},
    {"a\tb", "blank or control character"},
    {"[a.example]:1883", "is not an IPv6 address"},
    {"[fe80::1%]:1883", "is not an IPv6 address"},
    {"[fe80::1%wlan 0]", "blank or control character"},
};

TEST(BrokerList, BadListsAreRefusedWithTheirReason) {
    for (const bad_case &c : k_bad) {
        std::vector<broker_address> got = {{"untouched", 1}};
        std::string error;
        EXPECT_EQ(broker_list_parse(c.text, 1883, &got, &error), -1) << "\"" << c.text << "\"";
        EXPECT_NE(error.find(c.reason), std::string::npos) << "\"" << c.text << "\": " << error;
        // A refused list leaves the caller's list as it was.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].host, "untouched");
    }
}

} // namespace
