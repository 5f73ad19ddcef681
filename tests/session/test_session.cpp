// The message path of the session (copy, terminating zero, parse, dispatch) against bad
// input, the quick ACK after each message, the pause between failed passes, and the walk
// through the broker list.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/settings/settings.h"
#include "tests/harness/harness_process.h"
#include "tests/session/mqtt_test_util.h"

namespace {

class MessagePathTest : public ::testing::Test {
  protected:
    void SetUp() override { mqtt_test_reset(); }
};

TEST_F(MessagePathTest, DroppedMessagesTouchNothing) {
    const std::string cases[] = {
        "",
        "not json",
        "{\"head\":{\"message_type\":5},\"body\":{}", // cut short
        "{\"head\":{\"message_type\":NaN},\"body\":{}}",
        "{\"head\":{\"message_type\":Infinity},\"body\":{}}",
        std::string("\0{\"head\":{\"message_type\":5},\"body\":{}}", 37),
        std::string(2000, '[') + std::string(2000, ']'), // deeper than the parser allows
    };
    for (const std::string &c : cases) {
        EXPECT_EQ(mqtt_message_handle(mqtt_topic_ser2dev_number(), c.data(), c.size()), -1)
            << c.substr(0, 40);
        EXPECT_TRUE(watchdog_idle()) << c.substr(0, 40);
    }
    EXPECT_EQ(mqtt_message_handle(mqtt_topic_ser2dev_number(), nullptr, 10), -1);
    EXPECT_TRUE(publish_capture_take().empty());
}

TEST_F(MessagePathTest, PayloadNeedNotEndWithZero) {
    // The envelope followed by bytes that are not part of the message.
    std::string text = "{\"head\":{\"message_type\":5},\"body\":{}}";
    std::string buffer = text + "garbage{";
    EXPECT_EQ(mqtt_message_handle(mqtt_topic_ser2dev_number(), buffer.data(), text.size()), 0);
    EXPECT_EQ(mqtt_dispatch_message_type(), 5);
    EXPECT_FALSE(watchdog_idle());
}

TEST_F(MessagePathTest, OddButParsableInputIsHandledSafely) {
    struct {
        std::string text;
        int result;
    } cases[] = {
        {"[]", 3},
        {"42", 3},
        {"null", 3},
        {"{\"head\":" + std::string(500, '[') + std::string(500, ']') + ",\"body\":{}}", 3},
        {"{\"head\":{\"message_type\":3},\"body\":{\"x\":" + std::string(900, '[') + std::string(900, ']') +
             "}}",
         0},
        {"{\"head\":{\"message_type\":3},\"body\":{\"token\":\"" + std::string(4 << 20, 'a') +
             "\",\"token_time\":\"99999999999\",\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":1},\"pin_"
             "setctrl\":{}}}",
         0},
        {"{\"head\":{\"message_type\":2002},\"body\":{\"id\":5,\"date\":[]}}", 0},
        {"{\"head\":{\"message_type\":2006},\"body\":{\"status\":{},\"only_id\":null}}", 0},
        {"{\"head\":{\"message_type\":3},\"body\":{\"token\":\"t\",\"token_time\":\"\\u0000123\","
         "\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":1},\"pin_setctrl\":{}}}",
         0},
    };
    for (const auto &c : cases) {
        mqtt_test_reset();
        EXPECT_EQ(mqtt_message_handle(mqtt_topic_ser2dev_number(), c.text.data(), c.text.size()), c.result)
            << c.text.substr(0, 60);
    }
}

// A client connected over TCP to a loopback listener that never answers: enough for a socket of
// the client's own to look at.
class ConnectedClient : public ::testing::Test {
  protected:
    void SetUp() override {
        mqtt_test_reset();
        mosquitto_lib_init();
        int port = 0;
        listener_ = harness_listen_loopback(4, &port);
        ASSERT_GE(listener_, 0);
        client_ = mosquitto_new("quickack-test", true, nullptr);
        ASSERT_NE(client_, nullptr);
        ASSERT_EQ(mosquitto_connect(client_, "127.0.0.1", port, 60), MOSQ_ERR_SUCCESS);
        ASSERT_GE(mosquitto_socket(client_), 0);
    }
    void TearDown() override {
        if (client_) mosquitto_destroy(client_);
        if (listener_ >= 0) close(listener_);
        mosquitto_lib_cleanup();
    }
    int quickack() const {
        int on = -1;
        socklen_t len = sizeof on;
        EXPECT_EQ(getsockopt(mosquitto_socket(client_), IPPROTO_TCP, TCP_QUICKACK, &on, &len), 0);
        return on;
    }
    // What the kernel does once the client has published: ACKs wait for a reply to ride on.
    void delay_acks() {
        int off = 0;
        ASSERT_EQ(setsockopt(mosquitto_socket(client_), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
        ASSERT_EQ(quickack(), 0);
    }

    int listener_ = -1;
    struct mosquitto *client_ = nullptr;
};

TEST_F(ConnectedClient, EveryMessageReceivedAsksForQuickAcks) {
    const std::string payloads[] = {"not json", "{\"head\":{\"message_type\":5},\"body\":{}}", ""};
    for (const std::string &p : payloads) {
        delay_acks();
        std::string topic = "app2dev/AB0101CDEFGH12";
        mosquitto_message m{};
        m.topic = &topic[0];
        m.payload = const_cast<char *>(p.data());
        m.payloadlen = (int)p.size();
        on_message(client_, nullptr, &m);
        EXPECT_EQ(quickack(), 1) << p;
    }
}

TEST(RetryPause, TwoSecondsDoublingToTen) {
    const int expected[][2] = {{1, 2}, {2, 4}, {3, 8}, {4, 10}, {5, 10}, {1000, 10}, {0, 2}};
    for (const auto &e : expected) EXPECT_EQ(mqtt_retry_pause_s(e[0]), e[1]) << e[0];
}

std::string broker_now(void) {
    const broker_address *b = mqtt_broker_current();
    return b ? b->host + ":" + std::to_string(b->port) : "none";
}

// Loads CAR_BROKER_HOST=list (CAR_BROKER_PORT=2000); the load's result.
int load_brokers(const char *list, std::string *error) {
    setenv("CAR_BROKER_HOST", list, 1);
    setenv("CAR_BROKER_PORT", "2000", 1);
    settings_load();
    int rc = mqtt_brokers_load(error);
    unsetenv("CAR_BROKER_HOST");
    unsetenv("CAR_BROKER_PORT");
    settings_load();
    return rc;
}

TEST(BrokerWalk, MovesInOrderAndWrapsRound) {
    std::string error;
    ASSERT_EQ(load_brokers("a:1,b,c:3", &error), 0) << error;
    const char *expected[] = {"a:1", "b:2000", "c:3", "a:1", "b:2000"};
    for (const char *e : expected) {
        EXPECT_EQ(broker_now(), e);
        mqtt_broker_advance();
    }
}

TEST(BrokerWalk, OneBrokerStaysAndABadListKeepsTheOldOne) {
    std::string error;
    ASSERT_EQ(load_brokers("only", &error), 0) << error;
    mqtt_broker_advance();
    EXPECT_EQ(broker_now(), "only:2000");
    EXPECT_EQ(load_brokers("x,,y", &error), -1);
    EXPECT_EQ(error, "empty item at position 2");
    // Still the one broker: the walk stays on it.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(broker_now(), "only:2000");
        mqtt_broker_advance();
    }
}

} // namespace
