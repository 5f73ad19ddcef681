// The broker's access rules as tools/broker-accounts provisions them, against a real mosquitto
// and the real controller: another vehicle's account can neither command this vehicle (drive,
// reboot, ID change) nor read its verification requests (which carry the app's token) nor
// forge its reports; the vehicle's own app and the server can do what the protocol needs.
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness_files.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/support/controller_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_mqtt_client.h"

#ifndef CAR_SOURCE_DIR
#define CAR_SOURCE_DIR ""
#endif

namespace {

const std::string k_id = "AB0101CDEFGH12";    // this vehicle
const std::string k_other = "AB0102CDEFGH34"; // another vehicle of the fleet

std::string future_time() { return std::to_string((long long)time(nullptr) + 3600); }

// Model 0101 forward: val 150 writes 60 to pin 21, val 100 writes 68.
std::string drive(const std::string &token, int val) {
    return R"({"head":{"message_type":3},"body":{"token":")" + token + R"(","token_time":")" + future_time() +
           R"(","pwm_ctrl":{"type":1,"mode":1,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}
const std::string k_reboot = R"({"head":{"message_type":2011},"body":{}})";
const std::string k_change_id =
    R"({"head":{"message_type":2002},"body":{"id":"ZZ0101HIJACKED","date":"202601010000"}})";

class BrokerAcl : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(accounts_.ok());
        provision({"vehicle", k_id});
        provision({"vehicle", k_other});
        provision({"app", "app-owner", k_id});
        provision({"app", "app-stranger", k_other});
        provision({"server", "car-server"});

        test_broker_options o;
        o.password_file = accounts_.file("passwd");
        o.acl_file = accounts_.file("acl");
        broker_.reset(new test_broker(o));
        ASSERT_TRUE(broker_->start());
        ctl_.use_broker(broker_->host(), broker_->port(), k_id, password(k_id));
        ASSERT_TRUE(ctl_.start());
        ASSERT_TRUE(broker_->wait_log("ser2dev/" + k_id, 20000));
    }

    void provision(const std::vector<std::string> &args) {
        std::vector<std::string> all = {"--dir", accounts_.path()};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_EQ(test_run_program(std::string(CAR_SOURCE_DIR) + "/tools/broker-accounts", all,
                                   accounts_.file("provision.log")),
                  0)
            << harness_read_file(accounts_.file("provision.log"));
    }
    std::string password(const std::string &account) const {
        std::string p = harness_read_file(accounts_.file("credentials/" + account));
        while (!p.empty() && p.back() == '\n') p.pop_back();
        return p;
    }
    bool connect(test_mqtt_client &c, const std::string &account) {
        return c.connect(broker_->host(), broker_->port(), account, password(account));
    }

    harness_scratch_dir accounts_{"car-accounts"};
    std::unique_ptr<test_broker> broker_;
    controller_process ctl_;
};

TEST_F(BrokerAcl, AnotherVehicleCanNeitherCommandThisOneNorReadItsVerificationRequests) {
    test_mqtt_client intruder, server, owner;
    ASSERT_TRUE(connect(intruder, k_other));
    ASSERT_TRUE(connect(server, "car-server"));
    ASSERT_TRUE(connect(owner, "app-owner"));
    for (const char *topic : {"#", "+", "app2dev/+", "ser2dev/+"}) ASSERT_TRUE(intruder.subscribe(topic));
    ASSERT_TRUE(intruder.subscribe(k_id));
    ASSERT_TRUE(server.subscribe("+"));
    ASSERT_TRUE(owner.subscribe(k_id));

    // Everything the other vehicle sends to this one, at QoS 1 so the broker has dealt with it.
    for (const std::string &topic : {"app2dev/" + k_id, "ser2dev/" + k_id}) {
        EXPECT_TRUE(intruder.publish(topic, drive("stolen", 150), 1));
        EXPECT_TRUE(intruder.publish(topic, k_reboot, 1));
        EXPECT_TRUE(intruder.publish(topic, k_change_id, 1));
    }
    // A forged report on this vehicle's own topic.
    EXPECT_TRUE(intruder.publish(
        k_id, R"({"body":{"data":"forged","only_id":"0000000000"},"head":{"message_type":3006}})", 1));

    // The owner's app drives it: its command arrives after the intruder's were refused.
    ASSERT_TRUE(owner.publish("app2dev/" + k_id, drive("owner-token", 100), 1));
    ASSERT_TRUE(ctl_.wait_for_trace("pwmWrite 21 68", 10000));
    // Its first guarded command asks the server about the token, on the vehicle's own topic.
    test_mqtt_message request;
    ASSERT_TRUE(server.wait_for(
        [](const test_mqtt_message &m) {
            return m.topic == k_id && m.payload.find("\"message_type\":3006") != std::string::npos;
        },
        10000, 0, &request));
    EXPECT_NE(request.payload.find("owner-token"), std::string::npos);
    // The server answers on the server topic; the owner sees the vehicle's replies.
    ASSERT_TRUE(owner.wait_for([](const test_mqtt_message &m) { return m.topic == k_id; }, 10000));

    EXPECT_TRUE(ctl_.trace_lines_with("pwmWrite 21 60").empty()) << "the intruder's drive reached the board";
    EXPECT_TRUE(ctl_.fake_calls("sudo").empty()) << "the intruder's reboot ran";
    EXPECT_EQ(harness_read_file(ctl_.install_path("Deviceld.txt")), k_id + "\n");
    EXPECT_TRUE(ctl_.log_lines_with("ZZ0101HIJACKED").empty());
    // Nothing of this vehicle reached the intruder, and its forgery reached nobody.
    for (const test_mqtt_message &m : intruder.messages()) ADD_FAILURE() << "intruder read " << m.topic;
    for (const test_mqtt_message &m : server.messages())
        EXPECT_EQ(m.payload.find("forged"), std::string::npos) << "the forged report reached the server";
    // The broker refused all seven of them (its log names clients by their client id).
    EXPECT_TRUE(broker_->wait_log("Denied PUBLISH from ", 5000, 7));
}

TEST_F(BrokerAcl, AppAndServerAccountsReachOnlyWhatTheProtocolGivesThem) {
    test_mqtt_client stranger, server, watcher;
    ASSERT_TRUE(connect(stranger, "app-stranger"));
    ASSERT_TRUE(connect(server, "car-server"));
    ASSERT_TRUE(connect(watcher, "app-owner"));
    ASSERT_TRUE(stranger.subscribe("#"));
    ASSERT_TRUE(watcher.subscribe("app2dev/" + k_id));

    // Another owner's app drives nothing here; the server cannot pose as an app.
    EXPECT_TRUE(stranger.publish("app2dev/" + k_id, drive("stranger", 150), 1));
    EXPECT_TRUE(server.publish("app2dev/" + k_id, drive("server", 150), 1));
    // The server's own topic does reach the vehicle.
    ASSERT_TRUE(server.publish("ser2dev/" + k_id, drive("server-token", 100), 1));
    ASSERT_TRUE(ctl_.wait_for_trace("pwmWrite 21 68", 10000));
    ASSERT_TRUE(server.subscribe("+"));
    EXPECT_TRUE(ctl_.trace_lines_with("pwmWrite 21 60").empty());
    // An app cannot read the commands others send (its own topic is write-only to it).
    EXPECT_TRUE(watcher.messages().empty());
    for (const test_mqtt_message &m : stranger.messages()) ADD_FAILURE() << "stranger read " << m.topic;
    // A heartbeat of this vehicle reaches the server on the vehicle's own topic.
    ASSERT_TRUE(server.wait_for(
        [](const test_mqtt_message &m) {
            return m.topic == k_id && m.payload.find("\"message_type\":1") != std::string::npos;
        },
        20000));
}

} // namespace
