// The rest program after a controller that dies without a stop of its own (SIGKILL, as a crash
// would): the hardware PWM still holds the drive value until car-rest writes the rest values of
// the model the controller set up; it sets no pin up again. Without the controller's record it
// takes the ID's model; with no model set up, or an ID that names no served one, it leaves the
// outputs alone.
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/vehicle_test.h"

#ifndef CAR_REST_PATH
#define CAR_REST_PATH ""
#endif

namespace {

// The trace lines without their times.
std::vector<std::string> calls_of(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) out.push_back(l.substr(l.find(' ') + 1));
    return out;
}

struct rest_case {
    const char *name;
    const char *device_id;
    int mode, val;                 // a drive command
    int driving;                   // the value it writes to pin 21, off its rest value
    std::vector<std::string> rest; // car-rest's calls after the board's set-up
};

const std::vector<std::string> k_car_pins_low = {
    "digitalWrite 5 0",  "digitalWrite 6 0",  "digitalWrite 7 0",  "digitalWrite 10 0", "digitalWrite 23 0",
    "digitalWrite 24 0", "digitalWrite 25 0", "digitalWrite 26 0", "digitalWrite 27 0"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const rest_case k_cases[] = {
    {"car0101", "AB0101CDEFGH12\n", 1, 150, 60, concat({"pwmWrite 21 75", "pwmWrite 2 75"}, k_car_pins_low)},
    {"car0102", "AB0102CDEFGH12\n", 1, 100, 300, concat({"pwmWrite 21 0", "pwmWrite 2 75"}, k_car_pins_low)},
};

class RestAfterKill : public ::testing::TestWithParam<rest_case> {};

TEST_P(RestAfterKill, RestValuesFollowTheDriveValueInTheTrace) {
    const rest_case &c = GetParam();
    std::string id(c.device_id, 14);
    test_broker broker;
    ASSERT_TRUE(broker.start());
    controller_options opts;
    opts.device_id = c.device_id;
    controller_process ctl(opts);
    ctl.use_broker(broker.host(), broker.port(), broker.user(), broker.password());
    test_mqtt_client app;
    ASSERT_TRUE(app.connect(broker.host(), broker.port(), broker.user(), broker.password()));
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(broker.wait_log("app2dev/" + id, 20000));

    // It dies driving: held at a moment when pin 21 has the drive value (the watchdog has not
    // stopped it first), then killed.
    ASSERT_TRUE(freeze_while_driving(
        app, "app2dev/" + id, drive_command(c.val, "t", k_token_unexpired, c.mode), ctl, 21, c.driving));
    ASSERT_TRUE(ctl.send_signal(SIGKILL));
    ASSERT_EQ(ctl.wait_exit(10000), 128 + SIGKILL);
    std::vector<std::string> trace = ctl.trace_lines();
    std::vector<int> written = trace_pin_values(trace, "pwmWrite", 21);
    ASSERT_FALSE(written.empty());
    ASSERT_EQ(written.back(), c.driving);
    std::vector<std::string> before = calls_of(trace);

    std::string out = ctl.root() + "/rest.out";
    EXPECT_EQ(ctl.run_alongside(CAR_REST_PATH, out), 0) << controller_process::read_text(out);
    std::vector<std::string> after = calls_of(ctl.trace_lines());
    ASSERT_GT(after.size(), before.size());
    std::vector<std::string> added(after.begin() + (long)before.size(), after.end());
    EXPECT_EQ(concat({"wiringPiSetup"}, c.rest), added);
    EXPECT_NE(controller_process::read_text(out).find("at rest"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Models, RestAfterKill, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<rest_case> &i) {
                             return std::string(i.param.name);
                         });

TEST(RestProgram, LeavesTheOutputsAloneWithoutAServedModel) {
    struct {
        const char *name;
        std::optional<std::string> device_id;
        int code;
        const char *message;
    } const cases[] = {
        {"unserved model", std::string("AB0201CDEFGH12\n"), 2, "names no served model"},
        {"unknown code", std::string("AB9999CDEFGH12\n"), 2, "names no served model"},
        {"empty file", std::string(""), 1, "no device ID"},
        {"no file", std::nullopt, 1, "no device ID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        controller_options opts;
        opts.device_id = c.device_id;
        controller_process ctl(opts);
        std::string out = ctl.root() + "/rest.out";
        EXPECT_EQ(ctl.run_alongside(CAR_REST_PATH, out), c.code);
        EXPECT_NE(controller_process::read_text(out).find(c.message), std::string::npos)
            << controller_process::read_text(out);
        EXPECT_TRUE(ctl.trace_lines().empty());
    }
}

// The controller's record wins over an ID changed since start-up: the hardware is still the
// model that was set up.
TEST(RestProgram, RestsTheModelSetUpAfterAnIdChange) {
    test_broker broker;
    ASSERT_TRUE(broker.start());
    controller_options opts;
    opts.device_id = std::string("AB0102CDEFGH12\n");
    controller_process ctl(opts);
    ctl.use_broker(broker.host(), broker.port(), broker.user(), broker.password());
    test_mqtt_client app;
    ASSERT_TRUE(app.connect(broker.host(), broker.port(), broker.user(), broker.password()));
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(broker.wait_log("app2dev/AB0102CDEFGH12", 20000));
    ASSERT_TRUE(app.publish(
        "app2dev/AB0102CDEFGH12",
        R"({"head":{"message_type":2002},"body":{"id":"AB0101NEWID001","date":"202601010000"}})"));
    ASSERT_TRUE(ctl.wait_for_fake_call("sudo", 1, 10000));
    EXPECT_EQ(controller_process::read_text(ctl.install_path("Deviceld.txt")), "AB0101NEWID001");
    EXPECT_TRUE(ctl.wait_for_log("new device ID AB0101NEWID001 names model 101, not the model set up (102)"));
    ASSERT_TRUE(app.publish("app2dev/AB0102CDEFGH12", drive_command(100)));
    ASSERT_TRUE(ctl.wait_for_trace("pwmWrite 21 300", 10000));
    ASSERT_TRUE(ctl.send_signal(SIGKILL));
    ASSERT_EQ(ctl.wait_exit(10000), 128 + SIGKILL);
    size_t before = ctl.trace_lines().size();

    std::string out = ctl.root() + "/rest.out";
    EXPECT_EQ(ctl.run_alongside(CAR_REST_PATH, out), 0) << controller_process::read_text(out);
    std::vector<std::string> after = calls_of(ctl.trace_lines());
    ASSERT_GE(after.size(), before);
    std::vector<std::string> added(after.begin() + (long)before, after.end());
    EXPECT_EQ(concat({"wiringPiSetup", "pwmWrite 21 0", "pwmWrite 2 75"}, k_car_pins_low), added);
    EXPECT_NE(controller_process::read_text(out).find("model 102 at rest"), std::string::npos);
}

// An ID file start-up cannot take (its first byte is NUL) set up no model, although the newest
// backup names one: the rest program must not write that model's values.
TEST(RestProgram, WritesNothingWhenStartUpSetUpNoModel) {
    controller_options opts;
    opts.device_id = std::string("\0B0102CDEFGH12\n", 15);
    controller_process ctl(opts);
    ASSERT_TRUE(ctl.write_install_file("deviceback/Deviceld.txt.202501010000", "AB0102CDEFGH12\n"));
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(ctl.wait_for_log("没有找到设备号", 20000));
    ASSERT_TRUE(ctl.send_signal(SIGKILL));
    ASSERT_EQ(ctl.wait_exit(10000), 128 + SIGKILL);
    size_t before = ctl.trace_lines().size();

    std::string out = ctl.root() + "/rest.out";
    EXPECT_EQ(ctl.run_alongside(CAR_REST_PATH, out), 2);
    EXPECT_NE(controller_process::read_text(out).find("start-up set up no model"), std::string::npos)
        << controller_process::read_text(out);
    EXPECT_EQ(ctl.trace_lines().size(), before);
}

// No controller ran (no record), or its record is damaged: the ID's model, as start-up takes it.
TEST(RestProgram, WithoutAUsableRecordTakesTheIdsModel) {
    const struct {
        const char *name;
        const char *record; // null: none
    } cases[] = {{"no record", nullptr}, {"damaged record", "10x\n"}, {"empty record", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        controller_options opts;
        controller_process ctl(opts);
        if (c.record) {
            ASSERT_TRUE(harness_write_file_whole(ctl.root() + "/run/model", c.record));
        }
        std::string out = ctl.root() + "/rest.out";
        EXPECT_EQ(ctl.run_alongside(CAR_REST_PATH, out), 0) << controller_process::read_text(out);
        EXPECT_EQ(calls_of(ctl.trace_lines()),
                  concat({"wiringPiSetup", "pwmWrite 21 75", "pwmWrite 2 75"}, k_car_pins_low));
    }
}

} // namespace
