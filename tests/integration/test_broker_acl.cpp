// The broker's access rules as tools/broker-accounts provisions them, against a real mosquitto
// and the real controller: another vehicle's account can neither command this vehicle (drive,
// reboot, ID change) nor read its verification requests (which carry the app's token) nor
// forge its reports; the vehicle's own app and the server can do what the protocol needs, the
// operator console and the exporter exactly what they use. The script checks its arguments before
// it writes anything.
#include <time.h>
#include <unistd.h>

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

bool path_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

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
        provision({"operator", "console-1"});
        provision({"exporter", "prom-exporter"});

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

TEST_F(BrokerAcl, OperatorAndExporterGetExactlyTheTopicsTheyUse) {
    test_mqtt_client op, exporter, owner, server;
    ASSERT_TRUE(connect(op, "console-1"));
    ASSERT_TRUE(connect(exporter, "prom-exporter"));
    ASSERT_TRUE(connect(owner, "app-owner"));
    ASSERT_TRUE(connect(server, "car-server"));
    for (const char *topic : {"dev2app/+", "dev_rtinfo/+", "ser2dev/+", "sim/#"})
        ASSERT_TRUE(op.subscribe(topic));
    // What the console must not read: the verification requests (the apps' tokens) and the
    // commands others send. The broker may accept these subscriptions; it delivers nothing on them.
    for (const char *topic : {"+", "app2dev/+"}) op.subscribe(topic);
    ASSERT_TRUE(exporter.subscribe("dev2app/+"));
    for (const char *topic : {"+", "app2dev/+", "ser2dev/+", "dev_rtinfo/+"}) exporter.subscribe(topic);

    // The operator drives the vehicle on its command topic.
    ASSERT_TRUE(op.publish("app2dev/" + k_id, drive("operator-token", 100), 1));
    ASSERT_TRUE(ctl_.wait_for_trace("pwmWrite 21 68", 10000));
    // An app's command, its token in the verification request on the bare ID, and the server's
    // answer: the console sees the answer (so it can mark a refused drive), never the token.
    ASSERT_TRUE(owner.publish("app2dev/" + k_id, drive("owner-secret", 100), 1));
    ASSERT_TRUE(server.publish(
        "ser2dev/" + k_id,
        R"({"head":{"message_type":2006},"body":{"status":"1","only_id":")" + k_id + R"("}})", 1));
    ASSERT_TRUE(op.wait_for(
        [](const test_mqtt_message &m) {
            return m.topic == "ser2dev/" + k_id &&
                   m.payload.find("\"message_type\":2006") != std::string::npos;
        },
        10000));
    // Heartbeats reach both.
    for (test_mqtt_client *c : {&op, &exporter})
        ASSERT_TRUE(
            c->wait_for([](const test_mqtt_message &m) { return m.topic == "dev2app/" + k_id; }, 20000));

    // Neither can write what it must not: the exporter commands nothing, the operator does not
    // pose as the server or as a vehicle.
    EXPECT_TRUE(exporter.publish("app2dev/" + k_id, drive("exporter", 150), 1));
    EXPECT_TRUE(op.publish("ser2dev/" + k_id, drive("operator-as-server", 150), 1));
    EXPECT_TRUE(op.publish("dev2app/" + k_id, R"({"head":{"message_type":1},"body":{"forged":1}})", 1));
    EXPECT_TRUE(broker_->wait_log("Denied PUBLISH from ", 5000, 3));
    EXPECT_TRUE(ctl_.trace_lines_with("pwmWrite 21 60").empty());
    for (const test_mqtt_message &m : op.messages()) {
        EXPECT_TRUE(m.topic.rfind("dev2app/", 0) == 0 || m.topic.rfind("dev_rtinfo/", 0) == 0 ||
                    m.topic.rfind("ser2dev/", 0) == 0 || m.topic.rfind("sim/", 0) == 0)
            << "the operator read " << m.topic;
        EXPECT_EQ(m.payload.find("owner-secret"), std::string::npos) << "the operator read an app's token";
        EXPECT_EQ(m.payload.find("forged"), std::string::npos);
    }
    for (const test_mqtt_message &m : exporter.messages())
        EXPECT_EQ(m.topic.rfind("dev2app/", 0), 0u) << "the exporter read " << m.topic;
}

// Wrong arguments, wherever the options stand, write nothing: not even the directory.
TEST(BrokerAccounts, WrongArgumentsWriteNothing) {
    harness_scratch_dir scratch("car-accounts-args");
    ASSERT_TRUE(scratch.ok());
    const std::string dir = scratch.file("accounts");
    struct bad_call {
        std::vector<std::string> args;
        int status;
    };
    // clang-format off
    const std::vector<bad_call> calls = {
        {{"vehicle", "--dir", dir}, 2},                      // no ID
        {{"vehicle", "AB0101CDEFGH12", "extra", "--dir", dir}, 2},
        {{"--dir", dir, "vehicle", "AB01"}, 1},              // not a device ID
        {{"--dir", dir, "app", "owner"}, 2},                 // no vehicle
        {{"--dir", dir, "app", "owner", "AB0101CDEFGH12", "bad-id"}, 1},
        {{"--dir", dir, "operator", "AB0101CDEFGH12"}, 1},   // named like a vehicle
        {{"--dir", dir, "exporter", "../x"}, 1},
        {{"--dir", dir, "operator"}, 2},
        {{"--dir", dir, "remove"}, 2},
        {{"--dir", dir, "list", "more"}, 2},
        {{"--dir", dir, "rename", "a", "b"}, 2},             // no such command
        {{"--dir", dir, "--verbose", "list"}, 2},            // no such option
        {{"--dir", dir, "--password-stdin", "remove", "x"}, 2},
        {{"server", "car-server", "--dir"}, 2},
    };
    // clang-format on
    for (const bad_call &c : calls) {
        std::string joined;
        for (const std::string &a : c.args) joined += " " + a;
        EXPECT_EQ(test_run_program(std::string(CAR_SOURCE_DIR) + "/tools/broker-accounts", c.args,
                                   scratch.file("run.log")),
                  c.status)
            << joined << ": " << harness_read_file(scratch.file("run.log"));
        EXPECT_FALSE(path_exists(dir)) << joined << " wrote " << dir;
    }
    // The same options after the command are taken.
    EXPECT_EQ(test_run_program(std::string(CAR_SOURCE_DIR) + "/tools/broker-accounts",
                               {"exporter", "prom-exporter", "--dir", dir}, scratch.file("run.log")),
              0)
        << harness_read_file(scratch.file("run.log"));
    EXPECT_NE(harness_read_file(dir + "/acl").find("user prom-exporter\ntopic read dev2app/+\n"),
              std::string::npos);
}

} // namespace
