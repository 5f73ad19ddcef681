// The test broker and client that the integration tests stand on: credentials are enforced,
// messages flow, a restart keeps the port, a port another program holds is not taken for the
// broker's, TLS verifies against the broker's own CA.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/harness_process.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_mqtt_client.h"

namespace {

bool topic_is(const test_mqtt_message &m, const std::string &topic) { return m.topic == topic; }

TEST(TestBroker, EnforcesCredentialsAndCarriesMessages) {
    test_broker broker;
    ASSERT_TRUE(broker.start());

    test_mqtt_client anonymous;
    EXPECT_FALSE(anonymous.connect(broker.host(), broker.port(), "", ""));
    test_mqtt_client wrong;
    EXPECT_FALSE(wrong.connect(broker.host(), broker.port(), broker.user(), broker.password() + "x"));

    test_mqtt_client sub, pub;
    ASSERT_TRUE(sub.connect(broker.host(), broker.port(), broker.user(), broker.password()));
    ASSERT_TRUE(sub.subscribe("t/#"));
    ASSERT_TRUE(pub.connect(broker.host(), broker.port(), broker.user(), broker.password()));
    ASSERT_TRUE(pub.publish("t/a", std::string("x\0y", 3)));
    test_mqtt_message got;
    ASSERT_TRUE(sub.wait_for([](const test_mqtt_message &m) { return topic_is(m, "t/a"); }, 5000, 0, &got));
    EXPECT_EQ(got.payload, std::string("x\0y", 3));
    EXPECT_TRUE(broker.wait_log("t/#", 5000));
}

TEST(TestBroker, RestartKeepsThePort) {
    test_broker broker;
    ASSERT_TRUE(broker.start());
    int port = broker.port();
    broker.stop();
    EXPECT_FALSE(broker.running());
    test_mqtt_client down;
    EXPECT_FALSE(down.connect(broker.host(), port, broker.user(), broker.password(), 1000));
    ASSERT_TRUE(broker.start());
    EXPECT_EQ(broker.port(), port);
    test_mqtt_client up;
    EXPECT_TRUE(up.connect(broker.host(), port, broker.user(), broker.password()));
}

// Another program listens on the port the broker is given: the broker cannot bind it, and its
// start fails although something accepts connections there.
TEST(TestBroker, APortAnotherProgramHoldsIsNotTakenForTheBrokers) {
    int port = 0;
    int holder = harness_listen_loopback(16, &port);
    ASSERT_GE(holder, 0);
    harness_broker_options options;
    options.port = port;
    harness_broker broker(options);
    EXPECT_FALSE(broker.start());
    EXPECT_FALSE(broker.running());
    EXPECT_NE(broker.error().find("mosquitto did not start"), std::string::npos) << broker.error();
    close(holder);
}

TEST(TestBroker, TlsListenerVerifiesAgainstItsCa) {
    test_broker_options options;
    options.tls = true;
    test_broker broker(options);
    ASSERT_TRUE(broker.start());
    ASSERT_FALSE(broker.cafile().empty());
    test_mqtt_client good;
    EXPECT_TRUE(good.connect(broker.host(), broker.tls_port(), broker.user(), broker.password(), 5000,
                             broker.cafile()));

    harness_scratch_dir foreign_dir("car-foreign-ca");
    ASSERT_TRUE(foreign_dir.ok());
    std::string foreign = test_tls_make_ca(foreign_dir.path());
    ASSERT_FALSE(foreign.empty());
    test_mqtt_client bad;
    EXPECT_FALSE(
        bad.connect(broker.host(), broker.tls_port(), broker.user(), broker.password(), 3000, foreign));
}

} // namespace
