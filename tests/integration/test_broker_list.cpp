// The broker list of the running controller against real brokers: a bad list stops start-up,
// an unreachable first broker is passed over, a lost broker is left for the next one and the
// list wraps round, each move logged once and never with the password.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/vehicle_test.h"

namespace {

const std::string k_id = k_vehicle_id;
const std::string k_app2dev = "app2dev/" + k_id;
const std::string k_ser2dev = "ser2dev/" + k_id;
const std::string k_password = "car-test-secret";

size_t count_lines(controller_process &ctl, const std::string &text) {
    return ctl.log_lines_with(text).size();
}

void expect_no_password(controller_process &ctl) {
    for (const std::string &line : ctl.log_lines())
        EXPECT_EQ(line.find(k_password), std::string::npos) << "password in the log: " << line;
    EXPECT_EQ(ctl.stdout_text().find(k_password), std::string::npos);
    EXPECT_EQ(ctl.stderr_text().find(k_password), std::string::npos);
}

// Publishes drive commands of value val until the board shows it (the session may still be
// subscribing); true once it does.
bool drive_reaches_board(test_mqtt_client &app, controller_process &ctl, int val) {
    return command_reaches_board(app, k_app2dev, drive_command(val, "tok-A"), ctl,
                                 car0101_forward_write(val));
}

TEST(BrokerListProcess, BadListsStopStartUpWithTheirReason) {
    const struct {
        const char *list;
        const char *reason;
    } cases[] = {
        {"", "the list is empty"},
        {"127.0.0.1,,127.0.0.2", "empty item at position 2"},
        {"127.0.0.1:70000", "bad port \"70000\""},
        {"127.0.0.1,", "empty item at position 2"},
        {"127.0.0.1:1883:1", "\"127.0.0.1:1883:1\" in \"127.0.0.1:1883:1\" is not an IPv6 address"},
        {"a b:1883", "blank or control character in the host of \"a b:1883\""},
    };
    for (const auto &c : cases) {
        controller_process ctl;
        ctl.use_broker("x", 1883, "car", k_password);
        ctl.set_env("CAR_BROKER_HOST", c.list);
        ASSERT_TRUE(ctl.start());
        // -8: the start-up result of a refused broker list.
        EXPECT_EQ(ctl.wait_exit(10000), 248) << c.list;
        EXPECT_NE(
            ctl.stderr_text().find("CAR_BROKER_HOST is not a usable broker list: " + std::string(c.reason)),
            std::string::npos)
            << c.list << ": " << ctl.stderr_text();
        EXPECT_EQ(ctl.log_lines_with("[FATAL] CAR_BROKER_HOST is not a usable broker list").size(), 1u)
            << c.list;
        EXPECT_TRUE(ctl.trace_lines_with("wiringPiSetup").empty()) << "start-up went past the settings";
        expect_no_password(ctl);
    }
}

TEST(BrokerListProcess, OneHostWithItsOwnPortOverridesThePortSetting) {
    test_broker broker;
    ASSERT_TRUE(broker.start());
    controller_process ctl;
    ctl.use_broker(broker_address(broker), test_free_port(), broker.user(), broker.password());
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(ctl.wait_for_log("Connected to broker", 15000)) << ctl.stderr_text();
    EXPECT_TRUE(broker.wait_log(k_ser2dev, 10000));
    EXPECT_TRUE(ctl.log_lines_with("moving to").empty());
}

TEST(BrokerListProcess, UnreachableFirstBrokerIsPassedOverOnce) {
    test_broker broker;
    ASSERT_TRUE(broker.start());
    int closed = test_free_port();
    const std::string first = "127.0.0.1:" + std::to_string(closed);
    controller_process ctl;
    ctl.use_broker(first + "," + broker_address(broker), 1883, broker.user(), broker.password());
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(ctl.wait_for_log("Connected to broker", 15000)) << ctl.stderr_text();
    ASSERT_TRUE(broker.wait_log(k_ser2dev, 10000));

    test_mqtt_client app;
    ASSERT_TRUE(app.connect(broker.host(), broker.port(), broker.user(), broker.password()));
    EXPECT_TRUE(drive_reaches_board(app, ctl, 200));
    EXPECT_EQ(count_lines(ctl, "Failed to connect to broker"), 1u);
    EXPECT_EQ(
        ctl.log_lines_with("broker " + first + " unavailable, moving to " + broker_address(broker)).size(),
        1u);
    EXPECT_EQ(count_lines(ctl, "moving to"), 1u);
    expect_no_password(ctl);
}

TEST(BrokerListProcess, LostBrokerIsLeftForTheNextAndTheListWrapsRound) {
    test_broker a, b;
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    controller_process ctl;
    ctl.use_broker(broker_address(a) + "," + broker_address(b), 1883, a.user(), a.password());
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(ctl.wait_for_log("Connected to broker", 15000)) << ctl.stderr_text();
    ASSERT_TRUE(a.wait_log(k_ser2dev, 10000));
    test_mqtt_client app_a, app_b;
    ASSERT_TRUE(app_a.connect(a.host(), a.port(), a.user(), a.password()));
    ASSERT_TRUE(app_b.connect(b.host(), b.port(), b.user(), b.password()));
    ASSERT_TRUE(drive_reaches_board(app_a, ctl, 200));

    // a goes: after the 2 s pause the session is on b (limits generous for a loaded machine).
    app_a.disconnect();
    a.stop();
    ASSERT_TRUE(b.wait_log(k_ser2dev, 20000)) << b.log_text();
    EXPECT_TRUE(drive_reaches_board(app_b, ctl, 190));
    EXPECT_EQ(
        ctl.log_lines_with("broker " + broker_address(a) + " unavailable, moving to " + broker_address(b))
            .size(),
        1u);

    // a is back, b goes: the list wraps round to a.
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(app_a.connect(a.host(), a.port(), a.user(), a.password()));
    app_b.disconnect();
    b.stop();
    ASSERT_TRUE(a.wait_log(k_ser2dev, 20000)) << a.log_text();
    EXPECT_TRUE(drive_reaches_board(app_a, ctl, 180));
    EXPECT_EQ(
        ctl.log_lines_with("broker " + broker_address(b) + " unavailable, moving to " + broker_address(a))
            .size(),
        1u);
    EXPECT_EQ(count_lines(ctl, "moving to"), 2u);
    EXPECT_EQ(count_lines(ctl, "Connected to broker"), 3u);
    expect_no_password(ctl);
}

TEST(BrokerListProcess, BrokerRefusingTheCredentialsIsLeftForTheNext) {
    test_broker_options other;
    other.password = "another-secret-9";
    test_broker refusing(other), taking;
    ASSERT_TRUE(refusing.start());
    ASSERT_TRUE(taking.start());
    controller_process ctl;
    ctl.use_broker(broker_address(refusing) + "," + broker_address(taking), 1883, taking.user(),
                   taking.password());
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(ctl.wait_for_log("Connected to broker", 20000)) << ctl.stderr_text();
    EXPECT_EQ(count_lines(ctl, "Connection failed"), 1u);
    EXPECT_EQ(ctl.log_lines_with("broker " + broker_address(refusing) + " unavailable, moving to " +
                                 broker_address(taking))
                  .size(),
              1u);
    ASSERT_TRUE(taking.wait_log(k_ser2dev, 10000));
    expect_no_password(ctl);
}

// The certificate names 127.0.0.1 and localhost. The IPv4-mapped IPv6 form of 127.0.0.1 reaches
// the same listener under a name the certificate does not carry: the session there must fail
// the host-name check, and the next broker of the list, under its own name, must pass it.
TEST(BrokerListProcess, TlsChecksTheNameOfTheBrokerInUse) {
    test_broker_options o;
    o.tls = true;
    test_broker broker(o);
    ASSERT_TRUE(broker.start());
    test_mqtt_client probe;
    if (!probe.connect("::ffff:127.0.0.1", broker.port(), broker.user(), broker.password(), 3000))
        GTEST_SKIP() << "no IPv4-mapped IPv6 on this machine";
    probe.disconnect();

    const std::string tls = std::to_string(broker.tls_port());
    controller_process ctl;
    ctl.use_broker("[::ffff:127.0.0.1]:" + tls + ",localhost:" + tls, 1883, broker.user(), broker.password());
    ctl.set_env("CAR_BROKER_CAFILE", broker.cafile());
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(ctl.wait_for_log("Connected to broker", 20000)) << ctl.stderr_text();
    EXPECT_EQ(
        ctl.log_lines_with("broker ::ffff:127.0.0.1:" + tls + " unavailable, moving to localhost:" + tls)
            .size(),
        1u);
    EXPECT_EQ(count_lines(ctl, "Connected to broker"), 1u);
    // The handshake fails in the connect call or in the first loop pass, as timing has it.
    std::string session_log;
    for (const std::string &l : ctl.log_lines())
        if (l.find("mqtt") != std::string::npos || l.find("broker") != std::string::npos)
            session_log += l + "\n";
    EXPECT_EQ(ctl.log_lines_with("A TLS error occurred").size(), 1u) << "not refused by TLS:\n"
                                                                     << session_log;
    ASSERT_TRUE(broker.wait_log(k_ser2dev, 10000));
    test_mqtt_client app;
    ASSERT_TRUE(app.connect(broker.host(), broker.port(), broker.user(), broker.password()));
    EXPECT_TRUE(drive_reaches_board(app, ctl, 200));
}

} // namespace
