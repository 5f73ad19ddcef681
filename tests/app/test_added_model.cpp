// A model the controller does not have, added as README's "Adding a model" says: its drive
// routine and one row. It resolves from the device ID, is set up, driven, stopped, switched,
// fires, streams its turret angle at its own tick, is put at rest by the rest program's path and
// appears in the generated model facts, through the same paths as the served models, command
// messages included.
#include <stdlib.h>

#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "modules/app/threads.h"
#include "modules/drivers/control.h"
#include "modules/drivers/drive_schemes.h"
#include "modules/drivers/model_table.h"
#include "modules/identity/device.h"
#include "modules/identity/testing.h"
#include "modules/runtime/core.h"
#include "modules/sensors/sensors.h"
#include "modules/services/telemetry/telemetry.h"
#include "modules/settings/settings.h"
#include "tests/drivers/board_trace.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_models.h"
#include "tests/harness/harness_publish_capture.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/session/mqtt_test_util.h"

namespace {

// The drive file of model 0901: a tracked drive on the excavator's scheme with its own bands.
int32_t s_reversed = 0;

// clang-format off
const track_band k_bands[] = {
    { 49, {75, 75, 75, 75}},
    {150, {70, 80, 72, 78}},
    {200, {65, 85, 68, 82}},
};
const tracked_drive k_drive = {
    /* bands   count               travel  turn  forward  reverse  left  right  offset */
    k_bands,   std::size(k_bands), 2,      21,   0,       1,       2,    3,     0,
};
// clang-format on

void test0901_middle(void) { drive_neutral(); }
void test0901_change(const uint8_t *valt) { tracked_change(k_drive, &s_reversed, valt); }

const tank_common_config k_fire = {RECOIL_RIGHT_TRACK, 15, 200, 80, tank_shot_back_stop};

// Its row, and the sentinel that ends the rows a test adds.
// clang-format off
const device_config k_rows[] = {
    { 901, "0901", 90, "test0901", "使用测试车，型号%s", {6, 16, 20, 22, 23, -1}, {5, 27, -1}, {23, 20, 22},
      physics_pwm_init, PHYSICS_PWM_RANGE, test0901_middle, test0901_change, tank_thread_close,
      60, true, 40, 25, false, &k_fire },
    { -1, nullptr, -1, "", nullptr, {-1}, {-1}, {-1, -1, -1}, nullptr, 0, nullptr, nullptr, nullptr,
      0, false, 0, 0, false, nullptr },
};
// clang-format on

const char k_id[] = "AB0901TEST0001";

class AddedModel : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        harness_write_file(scratch_.path() + "/Deviceld.txt", std::string(k_id) + "\n");
        setenv("CAR_INSTALL_DIR", scratch_.path().c_str(), 1);
        setenv("CAR_TEST_TIME_SCALE", "0", 1);
        settings_load();
        fresh_controller();
        device_identity_reset();
        publish_capture_clear();
        s_reversed = 0;
        model_table_add_test_rows(k_rows);
    }
    void TearDown() override {
        device_end_close(g_device_type.load());
        model_table_add_test_rows(nullptr);
        control_state_reset();
        device_identity_reset();
        g_device_type = 0;
        unsetenv("CAR_INSTALL_DIR");
        unsetenv("CAR_TEST_TIME_SCALE");
        settings_load();
    }
    harness_scratch_dir scratch_{"car-added-model"};
};

TEST_F(AddedModel, ResolvesFromTheIdAndIsSetUpByItsRow) {
    ASSERT_EQ(device_id_file_init(), 0);
    ASSERT_EQ(device_mqtt_topic_init(), 0);
    EXPECT_EQ(901, g_device_type.load());
    EXPECT_EQ(1, log_count(LOG_INFO, "使用测试车，型号0901"));
    EXPECT_EQ(1, log_count(LOG_DEBUG, "test0901 initialized successfully!"));
    EXPECT_FALSE(device_name_unlisted());
    EXPECT_STREQ(mqtt_topic_app2dev_number(), "app2dev/AB0901TEST0001");
    EXPECT_STREQ(mqtt_topic_pure_number(), k_id);
    const calls expected = {
        "pinMode 6 1",       "digitalWrite 6 0",   "pinMode 16 1",          "digitalWrite 16 0",
        "pinMode 20 1",      "digitalWrite 20 0",  "pinMode 22 1",          "digitalWrite 22 0",
        "pinMode 23 1",      "digitalWrite 23 0",  "softPwmCreate 5 0 100", "softPwmCreate 27 0 100",
        "pinMode 21 2",      "pinMode 2 2",        "pwmSetClock 21 480",    "pwmSetRange 21 1000",
        "pwmSetClock 2 480", "pwmSetRange 2 1000", "pwmWrite 21 75",        "pwmWrite 2 75"};
    EXPECT_EQ(expected, board_calls());
    // The rest program resolves the same ID to the same row.
    EXPECT_EQ(901, device_model_type(k_id));
}

TEST_F(AddedModel, IsDrivenStoppedAndSwitchedThroughItsRow) {
    device_init(901);
    start_recording();
    drive(g_device_type.load(), 1, 100);
    drive(g_device_type.load(), 3, 180);
    EXPECT_EQ((calls{"pwmWrite 2 70", "pwmWrite 21 68"}), board_calls());

    // The watchdog's stop: neutral, the plain outputs low but the alarm's (here 23, 20, 22),
    // the software-PWM outputs off.
    digitalWrite(23, 1);
    start_recording();
    device_stop(g_device_type.load());
    EXPECT_EQ((calls{"pwmWrite 21 75", "pwmWrite 2 75", "digitalWrite 6 0", "digitalWrite 16 0",
                     "softPwmWrite 5 0", "softPwmWrite 27 0"}),
              board_calls());

    // Its own duties, without end stops; pin 27 has its firing logic.
    start_recording();
    pwm_value(5, 1);
    pwm_value(27, 1);
    EXPECT_EQ((calls{"softPwmWrite 5 25", "softPwmWrite 27 40"}), board_calls());
    EXPECT_EQ(1, log_count(LOG_DEBUG, "pwm:5"));
    tank_shot_stop_control(g_device_type.load(), 27, 1);
    EXPECT_EQ(0, log_count(LOG_ERROR, "Error: Device stop ID 901 not found!"));
    EXPECT_TRUE(tank_shot_window_open());

    // The rest program's path writes its stop values too.
    control_state_reset();
    start_recording();
    EXPECT_EQ(0, device_rest(901));
    EXPECT_EQ((calls{"pwmWrite 21 75", "pwmWrite 2 75", "digitalWrite 6 0", "digitalWrite 16 0",
                     "digitalWrite 5 0", "digitalWrite 27 0"}),
              board_calls());
}

TEST_F(AddedModel, CommandMessagesReachItsDriveRoutineAndItsOutputs) {
    ASSERT_EQ(device_id_file_init(), 0);
    ASSERT_EQ(device_mqtt_topic_init(), 0);
    mqtt_test_reset();
    start_recording();
    EXPECT_EQ(0, handle_text(envelope(3, drive_body("console-token", future_time(), 1, 1, 100))));
    EXPECT_EQ((calls{"pwmWrite 2 70"}), board_calls());

    cJSON *pin = cJSON_CreateObject();
    cJSON_AddStringToObject(pin, "token", "console-token");
    cJSON_AddStringToObject(pin, "token_time", future_time().c_str());
    cJSON_AddObjectToObject(pin, "pwm_ctrl");
    cJSON *set = cJSON_AddObjectToObject(pin, "pin_setctrl");
    cJSON_AddNumberToObject(set, "pin", 5);
    cJSON_AddNumberToObject(set, "val", 1);
    start_recording();
    EXPECT_EQ(0, handle_text(envelope(4, pin)));
    EXPECT_EQ((calls{"softPwmWrite 5 25"}), board_calls());
    EXPECT_EQ(1, log_count(LOG_DEBUG, "非27引脚")) << "the firing logic saw the pin command";
}

TEST_F(AddedModel, TicksAtItsPeriodStreamsItsTurretAndIsInTheModelFacts) {
    ASSERT_EQ(device_id_file_init(), 0);
    ASSERT_EQ(device_mqtt_topic_init(), 0);
    EXPECT_EQ(60, thread_mqtt_beat_period_ms(g_device_type.load()));
    ASSERT_EQ(softiic_init(), 0);
    g_heartbeat_count = 0;
    publish_capture_clear();
    mqtt_beat_wirte();
    std::vector<captured_publish> sent = publish_capture_take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(std::string("dev_rtinfo/") + k_id, sent[0].topic);

    const std::string js = harness_models_js();
    EXPECT_NE(std::string::npos,
              js.find("'0901': { code: '0901', type: 901, name: 'test0901', tick_ms: 60, heartbeat_ms: 1800, "
                      "turret_stream: true, fires: true, pwm_range: 1000"))
        << js;
}

TEST_F(AddedModel, RemovedAgainItResolvesAsAnUnservedCode) {
    model_table_add_test_rows(nullptr);
    ASSERT_EQ(device_id_file_init(), 0);
    ASSERT_EQ(device_mqtt_topic_init(), 0);
    EXPECT_EQ(0, g_device_type.load());
    EXPECT_TRUE(device_name_unlisted());
    EXPECT_EQ(1, log_count(LOG_ERROR, "没有找到设备号,尝试启用备用mqtt,topic进行改名"));
    EXPECT_EQ(0, device_model_type(k_id));
}

} // namespace
