// The stop on SIGTERM or SIGINT: a vehicle that is driving is brought to rest before the
// controller exits with status 0.
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/controller_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_mqtt_client.h"

namespace {

const char k_device_id[] = "AB0101CDEFGH12";

std::string drive(int val) {
    return R"({"head":{"message_type":3},"body":{"token":"t","token_time":"4102444800",)"
           R"("pwm_ctrl":{"type":1,"mode":1,"val":)" +
           std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

std::string pin_on(int pin) {
    return R"({"head":{"message_type":4},"body":{"token":"t","token_time":"4102444800","pwm_ctrl":{},)"
           R"("pin_setctrl":{"pin":)" +
           std::to_string(pin) + R"(,"val":1}}})";
}

// The level of the last "digitalWrite PIN v" line of the trace, or -1.
int last_level(const std::vector<std::string> &trace, int pin) {
    std::string key = " digitalWrite " + std::to_string(pin) + " ";
    int value = -1;
    for (const std::string &l : trace) {
        size_t p = l.find(key);
        if (p != std::string::npos) value = std::stoi(l.substr(p + key.size()));
    }
    return value;
}

// The value of the last "pwmWrite PIN v" line of the trace, or -1.
int last_pwm(const std::vector<std::string> &trace, int pin) {
    std::string key = " pwmWrite " + std::to_string(pin) + " ";
    int value = -1;
    for (const std::string &l : trace) {
        size_t p = l.find(key);
        if (p != std::string::npos) value = std::stoi(l.substr(p + key.size()));
    }
    return value;
}

class SafeStop : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.start());
        ctl_.use_broker(broker_.host(), broker_.port(), broker_.user(), broker_.password());
        ASSERT_TRUE(app_.connect(broker_.host(), broker_.port(), broker_.user(), broker_.password()));
        ASSERT_TRUE(ctl_.start());
        ASSERT_TRUE(broker_.wait_log(std::string("app2dev/") + k_device_id, 20000));
    }
    test_broker broker_;
    controller_process ctl_;
    test_mqtt_client app_;
};

TEST_P(SafeStop, DrivingCarIsBroughtToRestBeforeExit) {
    // val 150 forward is 60 on the motor; keep it driving so the watchdog never stops it.
    ASSERT_TRUE(app_.publish(std::string("app2dev/") + k_device_id, drive(150)));
    ASSERT_TRUE(ctl_.wait_for_trace("pwmWrite 21 60", 10000));
    ASSERT_TRUE(app_.publish(std::string("app2dev/") + k_device_id, drive(150)));
    ASSERT_EQ(last_pwm(ctl_.trace_lines(), 21), 60);

    ASSERT_TRUE(ctl_.send_signal(GetParam()));
    EXPECT_EQ(ctl_.wait_exit(10000), 0);

    std::vector<std::string> trace = ctl_.trace_lines();
    EXPECT_EQ(last_pwm(trace, 21), 75);
    EXPECT_EQ(last_pwm(trace, 2), 75);
    EXPECT_TRUE(ctl_.wait_for_log("程序关闭成功", 1000));
}

// Pin commands still queued when the signal comes must not switch an output back on after the
// stop has switched it off: in every trial the output is low when the process has ended.
TEST(SafeStopRace, PinCommandsStreamingIntoTheStopLeaveTheOutputLow) {
    test_broker broker;
    ASSERT_TRUE(broker.start());
    test_mqtt_client app;
    ASSERT_TRUE(app.connect(broker.host(), broker.port(), broker.user(), broker.password()));
    const std::string topic = std::string("app2dev/") + k_device_id;
    const int trials = 24;
    int high = 0;
    for (int t = 0; t < trials; t++) {
        controller_process ctl;
        ctl.use_broker(broker.host(), broker.port(), broker.user(), broker.password());
        ASSERT_TRUE(ctl.start());
        // Streamed from before the controller subscribes: the first ones to arrive switch pin 7.
        std::atomic<bool> streaming{true};
        std::thread stream([&] {
            while (streaming) app.publish(topic, pin_on(7));
        });
        bool switched = ctl.wait_for_trace("digitalWrite 7 1", 20000);
        if (switched) ctl.send_signal(SIGTERM);
        int code = ctl.wait_exit(10000);
        streaming = false;
        stream.join();
        ASSERT_TRUE(switched) << "trial " << t;
        ASSERT_EQ(code, 0) << "trial " << t;
        if (last_level(ctl.trace_lines(), 7) != 0) high++;
        // In a sanitizer build a report from the racing threads fails the test.
        std::string err = ctl.stderr_text();
        for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"})
            ASSERT_EQ(err.find(report), std::string::npos) << err;
    }
    EXPECT_EQ(high, 0) << "pin 7 high after the exit in " << high << " of " << trials << " trials";
}

INSTANTIATE_TEST_SUITE_P(Signals, SafeStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param == SIGTERM ? "Term" : "Int";
                         });

} // namespace
