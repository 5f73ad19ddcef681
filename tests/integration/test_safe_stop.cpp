// The stop on SIGTERM or SIGINT: a vehicle that is driving is brought to rest before the
// controller exits with status 0.
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/vehicle_test.h"

namespace {

std::string pin_on(int pin) {
    return R"({"head":{"message_type":4},"body":{"token":"t","token_time":")" +
           std::string(k_token_unexpired) + R"(","pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) +
           R"(,"val":1}}})";
}

// The last value written to pin by call in the trace, or -1.
int last_value(const std::vector<std::string> &trace, const std::string &call, int pin) {
    std::vector<int> values = trace_pin_values(trace, call, pin);
    return values.empty() ? -1 : values.back();
}

class SafeStop : public VehicleTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(connect_app(false));
        ASSERT_NO_FATAL_FAILURE(start_vehicle());
    }
};

TEST_P(SafeStop, DrivingCarIsBroughtToRestBeforeExit) {
    // val 150 forward is 60 on the motor. The signal comes while it drives: the process is held
    // at a moment when the motor is at 60 (not stopped by the watchdog), signalled, then let go.
    ASSERT_TRUE(freeze_while_driving(app_, command_topic(), drive_command(150), ctl_, 21, 60));
    ASSERT_TRUE(ctl_.send_signal(GetParam()));
    ASSERT_TRUE(ctl_.send_signal(SIGCONT));
    EXPECT_EQ(ctl_.wait_exit(10000), 0);

    std::vector<std::string> trace = ctl_.trace_lines();
    EXPECT_EQ(last_value(trace, "pwmWrite", 21), 75);
    EXPECT_EQ(last_value(trace, "pwmWrite", 2), 75);
    EXPECT_TRUE(ctl_.wait_for_log("程序关闭成功", 1000));
}

// Pin commands still queued when the signal comes must not switch an output back on after the
// stop has switched it off: in every trial the output is low when the process has ended.
TEST(SafeStopRace, PinCommandsStreamingIntoTheStopLeaveTheOutputLow) {
    test_broker broker;
    ASSERT_TRUE(broker.start());
    test_mqtt_client app;
    ASSERT_TRUE(app.connect(broker.host(), broker.port(), broker.user(), broker.password()));
    const std::string topic = std::string("app2dev/") + k_vehicle_id;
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
        if (last_value(ctl.trace_lines(), "digitalWrite", 7) != 0) high++;
        // In a sanitizer build a report from the racing threads fails the test.
        expect_no_sanitizer_report(ctl);
        ASSERT_FALSE(HasNonfatalFailure()) << "trial " << t;
    }
    EXPECT_EQ(high, 0) << "pin 7 high after the exit in " << high << " of " << trials << " trials";
}

INSTANTIATE_TEST_SUITE_P(Signals, SafeStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param == SIGTERM ? "Term" : "Int";
                         });

} // namespace
