// The command channel of the running controller against a real broker: the session and its
// subscriptions, drive commands reaching the board, token verification with the server's
// answers, a broker restart, refused credentials with paced retries, and TLS.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/vehicle_test.h"

namespace {

const std::string k_id = k_vehicle_id;
const std::string k_app2dev = "app2dev/" + k_id;
const std::string k_ser2dev = "ser2dev/" + k_id;

std::string future_time() { return std::to_string((long long)time(nullptr) + 3600); }

// A drive command of token; model 0101 forward (see car0101_forward_write).
std::string drive(const std::string &token, int val, const std::string &token_time = future_time()) {
    return drive_command(val, token, token_time);
}
std::string forward_trace(int val) { return car0101_forward_write(val); }

bool is_3006(const test_mqtt_message &m) {
    return m.topic == k_id && m.payload.find("\"message_type\":3006") != std::string::npos;
}

// The value of "only_id" in a 3006 request.
std::string only_id_of(const std::string &payload) {
    const std::string key = "\"only_id\":\"";
    size_t at = payload.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return payload.substr(at, payload.find('"', at) - at);
}

size_t count_lines(controller_process &ctl, const std::string &text) {
    return ctl.log_lines_with(text).size();
}

// The times (ms, from the records' own "YYYY-MM-DD HH:MM:SS.mmm" stamps) of the log lines holding
// text, in order.
std::vector<long long> log_times_ms(controller_process &ctl, const std::string &text) {
    std::vector<long long> times;
    for (const std::string &line : ctl.log_lines_with(text)) {
        struct tm t = {};
        int ms = 0;
        if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                   &t.tm_min, &t.tm_sec, &ms) != 7)
            continue;
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        times.push_back((long long)timegm(&t) * 1000 + ms);
    }
    return times;
}

// Lines the session loop writes while it fails (other threads log on their own).
size_t session_lines(controller_process &ctl) {
    size_t n = 0;
    for (const char *text :
         {"Failed to connect to broker", "mqtt fail ...", "清理成功", "mqtt disconnected ...",
          "mqtt loop error", "Connection failed", "Failed to create"})
        n += count_lines(ctl, text);
    return n;
}

class MqttSession : public VehicleTest {
  protected:
    // Starts the controller against broker at port, with the broker's or the given password.
    void start_controller(test_broker &b, int port, const std::string &password) {
        ctl_.use_broker(b.host(), port, b.user(), password);
        ASSERT_TRUE(ctl_.start());
    }
    // Broker, app client on the device's topics, controller with its session up. In a sanitizer
    // build a report from the controller (a race between the publishers and the session thread,
    // a use after the client was destroyed) fails the test that provoked it (VehicleTest).
    void start_all() {
        ASSERT_NO_FATAL_FAILURE(connect_app(true));
        ASSERT_TRUE(ctl_.start());
        ASSERT_TRUE(ctl_.wait_for_log("Connected to broker", 15000)) << ctl_.stderr_text();
        ASSERT_TRUE(broker_.wait_log(k_ser2dev, 10000));
    }
    bool send(const std::string &topic, const std::string &text) { return app_.publish(topic, text); }
};

TEST_F(MqttSession, SubscribesBothTopicsAndDrivesFromEither) {
    start_all();
    EXPECT_TRUE(broker_.wait_log(k_app2dev, 5000));

    ASSERT_TRUE(send(k_app2dev, drive("tok-A", 200)));
    EXPECT_TRUE(ctl_.wait_for_trace(forward_trace(200)));
    ASSERT_TRUE(send(k_ser2dev, drive("tok-A", 190)));
    EXPECT_TRUE(ctl_.wait_for_trace(forward_trace(190)));
}

TEST_F(MqttSession, VerificationRequestAndAnswersGateDriving) {
    start_all();
    const std::string token = "tok-Zq8Xv3LmW9";
    // The re-check count starts one tick short of due: a command that arrives before the 5 ms
    // tick thread has ticked once sends no request, so a machine under load may need a second.
    test_mqtt_message req;
    bool requested = false;
    for (int attempt = 0; attempt < 3 && !requested; attempt++) {
        ASSERT_TRUE(send(k_app2dev, drive(token, 200)));
        requested = app_.wait_for(is_3006, 5000, 0, &req);
    }
    ASSERT_TRUE(requested);
    EXPECT_NE(req.payload.find("\"data\":\"" + token + "\""), std::string::npos);
    std::string id = only_id_of(req.payload);
    ASSERT_EQ(id.size(), 10u);
    EXPECT_TRUE(ctl_.wait_for_trace(forward_trace(200)));

    // A refusal blocks the next command.
    ASSERT_TRUE(
        send(k_ser2dev,
             "{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"0\",\"only_id\":\"" + id + "\"}}"));
    ASSERT_TRUE(ctl_.wait_for_log("获得验证c错误，禁止使用"));
    ASSERT_TRUE(send(k_app2dev, drive(token, 180)));
    ASSERT_TRUE(ctl_.wait_for_log("验证不通过"));
    // A confirmation lets the one after it through.
    ASSERT_TRUE(
        send(k_ser2dev,
             "{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"1\",\"only_id\":\"" + id + "\"}}"));
    ASSERT_TRUE(ctl_.wait_for_log("获得验证正确"));
    ASSERT_TRUE(send(k_app2dev, drive(token, 170)));
    EXPECT_TRUE(ctl_.wait_for_trace(forward_trace(170)));
    EXPECT_TRUE(ctl_.trace_lines_with(forward_trace(180)).empty());

    for (const std::string &line : ctl_.log_lines())
        EXPECT_EQ(line.find(token), std::string::npos) << "token in the log: " << line;
}

// After the server has refused the token, a confirming answer on the app's topic: an app
// account may write there, so by default it is not the server's word.
class VerifyAnswerTopic : public MqttSession {
  protected:
    // Drives once, has the server refuse, then confirms on app2dev; true when the next drive
    // moved the motor.
    bool app_confirmation_reenables_driving() {
        const std::string token = "tok-Rt5Yp2Kd7Q";
        test_mqtt_message req;
        bool requested = false;
        for (int attempt = 0; attempt < 3 && !requested; attempt++) {
            EXPECT_TRUE(send(k_app2dev, drive(token, 200)));
            requested = app_.wait_for(is_3006, 5000, 0, &req);
        }
        EXPECT_TRUE(requested);
        std::string id = only_id_of(req.payload);
        EXPECT_TRUE(ctl_.wait_for_trace(forward_trace(200)));
        EXPECT_TRUE(
            send(k_ser2dev, "{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"0\",\"only_id\":\"" +
                                id + "\"}}"));
        EXPECT_TRUE(ctl_.wait_for_log("获得验证c错误，禁止使用"));
        EXPECT_TRUE(
            send(k_app2dev, "{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"1\",\"only_id\":\"" +
                                id + "\"}}"));
        // The answer is either ignored or taken; then a drive shows which.
        EXPECT_TRUE(controller_process::wait_until(
            [&] {
                return !ctl_.log_lines_with("verification answer 2006 on " + k_app2dev + " ignored")
                            .empty() ||
                       !ctl_.log_lines_with("获得验证正确").empty();
            },
            10000));
        EXPECT_TRUE(send(k_app2dev, drive(token, 170)));
        EXPECT_TRUE(controller_process::wait_until(
            [&] {
                return !ctl_.log_lines_with("验证不通过").empty() ||
                       !ctl_.trace_lines_with(forward_trace(170)).empty();
            },
            10000));
        return !ctl_.trace_lines_with(forward_trace(170)).empty();
    }
};

TEST_F(VerifyAnswerTopic, AnAppCannotUndoTheServersRefusal) {
    start_all();
    EXPECT_FALSE(app_confirmation_reenables_driving());
    EXPECT_EQ(ctl_.log_lines_with("获得验证正确").size(), 0u);
    EXPECT_EQ(ctl_.log_lines_with("verification answer 2006 on " + k_app2dev + " ignored").size(), 1u);
}

TEST_F(VerifyAnswerTopic, ASettingTakesTheAnswerOnTheAppsTopicToo) {
    ctl_.set_env("CAR_VERIFY_ANSWER_FROM_APP", "on");
    start_all();
    EXPECT_TRUE(app_confirmation_reenables_driving());
}

// Whether the motor (pin 21) is written back to neutral after trace line `from`.
bool neutral_after(controller_process &ctl, size_t from) {
    std::vector<std::string> lines = ctl.trace_lines();
    for (size_t i = from; i < lines.size(); i++)
        if (lines[i].find(" pwmWrite 21 75") != std::string::npos) return true;
    return false;
}

// After one authorised forward, refused drive commands arriving faster than the watchdog's
// half second do not keep the motor running: the watchdog stops it while they still come.
TEST_F(MqttSession, RefusedDriveCommandsDoNotKeepTheMotorRunning) {
    start_all();
    const std::string token = "tok-Zq8Xv3LmW9";
    const std::string no_token = "{\"head\":{\"message_type\":3},\"body\":{\"token_time\":\"" +
                                 future_time() +
                                 "\",\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":150},\"pin_setctrl\":{}}}";
    struct {
        const char *what;
        std::string command;
        bool server_refuses;
    } const cases[] = {
        {"token missing", no_token, false},
        {"token expired", drive(token, 150, "1"), false},
        {"token refused by the server", drive(token, 150), true},
    };
    int val = 200;
    for (const auto &c : cases) {
        ASSERT_TRUE(send(k_app2dev, drive(token, val))) << c.what;
        ASSERT_TRUE(ctl_.wait_for_trace(forward_trace(val))) << c.what;
        size_t driving = ctl_.trace_lines().size();
        if (c.server_refuses) {
            // The answer refers to the latest request.
            ASSERT_TRUE(app_.wait_for(is_3006, 10000)) << c.what;
            std::string id;
            for (const test_mqtt_message &m : app_.messages())
                if (is_3006(m)) id = only_id_of(m.payload);
            ASSERT_TRUE(send(k_ser2dev, "{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"0\","
                                        "\"only_id\":\"" +
                                            id + "\"}}"));
            ASSERT_TRUE(ctl_.wait_for_log("获得验证c错误，禁止使用")) << c.what;
        }
        size_t refused = ctl_.log_lines_with("验证不通过").size();
        // Paced well inside the watchdog's half second, as a steering app sends.
        bool stopped = controller_process::wait_until(
            [&] {
                send(k_app2dev, c.command);
                return neutral_after(ctl_, driving);
            },
            15000);
        EXPECT_TRUE(stopped) << c.what << ": the motor kept running";
        EXPECT_GT(ctl_.log_lines_with("验证不通过").size(), refused) << c.what;
        val -= 10;
    }
}

TEST_F(MqttSession, BrokerRestartLeadsToANewSession) {
    start_all();
    ASSERT_TRUE(send(k_app2dev, drive("tok-A", 200)));
    ASSERT_TRUE(ctl_.wait_for_trace(forward_trace(200)));

    broker_.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(broker_.start());
    // The broker's log was started afresh; the new session subscribes again.
    ASSERT_TRUE(broker_.wait_log(k_ser2dev, 30000)) << broker_.log_text();
    ASSERT_TRUE(
        controller_process::wait_until([&] { return count_lines(ctl_, "Connected to broker") >= 2; }, 10000));

    test_mqtt_client app2;
    ASSERT_TRUE(app2.connect(broker_.host(), broker_.port(), broker_.user(), broker_.password()));
    ASSERT_TRUE(app2.publish(k_app2dev, drive("tok-A", 160)));
    EXPECT_TRUE(ctl_.wait_for_trace(forward_trace(160)));
}

TEST_F(MqttSession, RefusedCredentialsAreRetriedWithPauses) {
    ASSERT_TRUE(broker_.start());
    const std::string wrong = "Wr0ngPassw0rd-xyz";
    start_controller(broker_, broker_.port(), wrong);
    ASSERT_TRUE(ctl_.wait_for_log("Connection failed", 15000)) << ctl_.stderr_text();
    size_t lines_at_first = session_lines(ctl_);
    // Pauses of 2, 4 and 8 s: the refusals come at least 2 s, then 4 s apart, however late the
    // attempts are on a loaded machine; the fourth not before 8 s after the third.
    ASSERT_TRUE(
        controller_process::wait_until([&] { return count_lines(ctl_, "Connection failed") >= 3; }, 60000));
    std::vector<long long> at = log_times_ms(ctl_, "Connection failed");
    EXPECT_EQ(at.size(), 3u);
    ASSERT_GE(at.size(), 3u);
    EXPECT_GE(at[1] - at[0], 1995) << "no pause after the first refusal";
    EXPECT_GE(at[2] - at[1], 3995) << "the pause did not double";
    EXPECT_LE(session_lines(ctl_) - lines_at_first, 30u);
    EXPECT_NE(ctl_.stderr_text().find("Connection failed with code"), std::string::npos);
    EXPECT_TRUE(ctl_.log_lines_with("Connected to broker").empty());
    for (const std::string &line : ctl_.log_lines())
        EXPECT_EQ(line.find(wrong), std::string::npos) << "password in the log: " << line;
    EXPECT_EQ(ctl_.stdout_text().find(wrong), std::string::npos);
}

TEST_F(MqttSession, UnreachableBrokerIsRetriedWithPauses) {
    // The default port of the test controller is one nothing listens on.
    ASSERT_TRUE(ctl_.start());
    ASSERT_TRUE(ctl_.wait_for_log("Failed to connect to broker", 15000));
    size_t lines_at_first = session_lines(ctl_);
    // Three attempts, each ended by its clean-up (its last line); the fourth is 8 s away.
    ASSERT_TRUE(controller_process::wait_until([&] { return count_lines(ctl_, "清理成功") >= 3; }, 60000));
    std::vector<long long> at = log_times_ms(ctl_, "Failed to connect to broker");
    EXPECT_EQ(at.size(), 3u);
    EXPECT_EQ(count_lines(ctl_, "mqtt fail ..."), 3u);
    EXPECT_EQ(count_lines(ctl_, "清理成功"), 3u);
    ASSERT_GE(at.size(), 3u);
    EXPECT_GE(at[1] - at[0], 1995) << "no pause after the first attempt";
    EXPECT_GE(at[2] - at[1], 3995) << "the pause did not double";
    EXPECT_LE(session_lines(ctl_) - lines_at_first, 30u);
}

class MqttTls : public MqttSession {
  protected:
    MqttTls() : tls_broker_(tls_options()) {}
    static test_broker_options tls_options() {
        test_broker_options o;
        o.tls = true;
        return o;
    }
    test_broker tls_broker_;
};

TEST_F(MqttTls, CommandsArriveOverTls) {
    ASSERT_TRUE(tls_broker_.start());
    ctl_.set_env("CAR_BROKER_CAFILE", tls_broker_.cafile());
    start_controller(tls_broker_, tls_broker_.tls_port(), tls_broker_.password());
    ASSERT_TRUE(ctl_.wait_for_log("Connected to broker", 15000)) << ctl_.stderr_text();
    ASSERT_TRUE(tls_broker_.wait_log(k_ser2dev, 10000));
    test_mqtt_client app;
    ASSERT_TRUE(
        app.connect(tls_broker_.host(), tls_broker_.port(), tls_broker_.user(), tls_broker_.password()));
    ASSERT_TRUE(app.publish(k_app2dev, drive("tok-A", 200)));
    EXPECT_TRUE(ctl_.wait_for_trace(forward_trace(200)));
}

TEST_F(MqttTls, UntrustedCertificateGivesNoSession) {
    ASSERT_TRUE(tls_broker_.start());
    std::string foreign = test_tls_make_ca(ctl_.root());
    ASSERT_FALSE(foreign.empty());
    ctl_.set_env("CAR_BROKER_CAFILE", foreign);
    start_controller(tls_broker_, tls_broker_.tls_port(), tls_broker_.password());
    ASSERT_TRUE(ctl_.wait_for_log("mqtt fail ...", 15000));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(ctl_.log_lines_with("Connected to broker").empty());
    EXPECT_EQ(tls_broker_.log_text().find(k_ser2dev), std::string::npos);
}

} // namespace
