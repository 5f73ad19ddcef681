// The envelope and the table of message types: result codes, the watchdog reset, the control
// triple of drive and pin commands, and the handlers that need no token.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "modules/settings/settings.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/session/mqtt_test_util.h"
#include "tests/support/fake_log.h"
#include "tests/support/test_files.h"

namespace {

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override { mqtt_test_reset(); }
};

TEST(MessageTable, RowsAreUniqueCompleteAndEndWithTheSentinel) {
    struct {
        int type;
        const char *line;
    } required[] = {
        {2, "进入刷新"},        {3, "进入pwm控制"},           {4, "进入引脚控制"},
        {2001, "进入音频播放"}, {2002, "进入修改设备号"},     {2003, "进入查询WiFi"},
        {2004, "进入修改WiFi"}, {2006, "进入消息为2006验证"}, {2011, "重启成功"},
        {2012, "刷新成功"},
    };
    std::set<int> seen;
    size_t rows = 0;
    const mqtt_message_row *row = g_mqtt_message_table;
    for (; row->type != -1; row++, rows++) {
        EXPECT_TRUE(seen.insert(row->type).second) << "type " << row->type << " twice";
        EXPECT_NE(row->handler, nullptr) << row->type;
        EXPECT_NE(row->done_line, nullptr) << row->type;
    }
    EXPECT_EQ(row->handler, nullptr);
    EXPECT_EQ(row->done_line, nullptr);
    EXPECT_EQ(rows, sizeof required / sizeof required[0]);
    for (const auto &r : required) {
        const mqtt_message_row *found = nullptr;
        for (const mqtt_message_row *x = g_mqtt_message_table; x->type != -1; x++)
            if (x->type == r.type) found = x;
        ASSERT_NE(found, nullptr) << r.type;
        EXPECT_STREQ(found->done_line, r.line) << r.type;
    }
    // The token-guarded types go through the token check.
    auto handler_of = [](int type) {
        for (const mqtt_message_row *x = g_mqtt_message_table; x->type != -1; x++)
            if (x->type == type) return x->handler;
        return (void (*)(const cJSON *)) nullptr;
    };
    EXPECT_EQ(handler_of(2), message_2_judyverify);
    EXPECT_EQ(handler_of(3), message_3_judyverify);
    EXPECT_EQ(handler_of(4), message_4_judyverify);
    // Exactly those feed the watchdog only once authorised.
    for (const mqtt_message_row *x = g_mqtt_message_table; x->type != -1; x++)
        EXPECT_EQ(x->guarded, x->type == 2 || x->type == 3 || x->type == 4) << x->type;
}

TEST_F(DispatchTest, EnvelopeResultsAndWatchdogReset) {
    struct {
        const char *text;
        int result;
        int type; // dispatch_message_type() afterwards (0: untouched)
    } cases[] = {
        {"{\"head\":{\"message_type\":\"3\"},\"body\":{}}", 3, 0},
        {"{\"head\":{},\"body\":{}}", 3, 0},
        {"{\"head\":[3],\"body\":{}}", 3, 0},
        {"{\"head\":3,\"body\":{}}", 3, 0},
        {"{\"body\":{}}", 3, 0},
        {"{\"head\":{\"message_type\":null},\"body\":{}}", 3, 0},
        {"[{\"head\":{\"message_type\":5},\"body\":{}}]", 3, 0},
        {"\"head\"", 3, 0},
        {"{\"head\":{\"message_type\":5},\"body\":[]}", 1, 0},
        {"{\"head\":{\"message_type\":5}}", 1, 0},
        {"{\"head\":{\"message_type\":5},\"body\":\"{}\"}", 1, 0},
        {"{\"head\":{\"message_type\":5},\"body\":{}}", 0, 5},
        {"{\"body\":{},\"head\":{\"message_type\":5},\"extra\":1}", 0, 5},
        {"{\"head\":{\"message_type\":5.9},\"body\":{}}", 0, 5},
        {"{\"head\":{\"message_type\":-1},\"body\":{}}", 0, -1},
        {"{\"head\":{\"message_type\":1e999},\"body\":{}}", 0, 2147483647},
        {"{\"head\":{\"message_type\":-1e999},\"body\":{}}", 0, -2147483647 - 1},
        {"{\"head\":{\"message_type\":2006},\"body\":{}}", 0, 2006},
    };
    for (const auto &c : cases) {
        mqtt_test_reset();
        core_json_tree root(cJSON_Parse(c.text));
        ASSERT_TRUE(root) << c.text;
        EXPECT_EQ(device_message_receive(root.get()), c.result) << c.text;
        EXPECT_EQ(g_devcontrol_exit_count, c.result == 0 ? 0 : 6) << c.text;
        EXPECT_EQ(dispatch_message_type(), c.type) << c.text;
    }
    EXPECT_EQ(device_message_receive(nullptr), 3);
}

TEST_F(DispatchTest, DriveCommandFillsTheTripleCutToEightBits) {
    struct {
        const char *pwm_ctrl;
        uint8_t type, mode, val;
    } cases[] = {
        {"{\"type\":1,\"mode\":2,\"val\":300}", 1, 2, 44},
        {"{\"val\":7,\"type\":3,\"mode\":4}", 3, 4, 7},
        {"{\"type\":-1,\"mode\":256,\"val\":2.9}", 255, 0, 2},
        {"{\"type\":\"1\",\"mode\":true,\"val\":null}", 0, 1, 0}, // cJSON's integer view: true is 1
        {"{\"type\":1e30,\"mode\":-1e30,\"val\":65535}", 255, 0, 255},
    };
    for (const auto &c : cases) {
        mqtt_test_reset();
        dispatch_valt()[0] = dispatch_valt()[1] = dispatch_valt()[2] = 99;
        std::string text = "{\"head\":{\"message_type\":3},\"body\":{\"token\":\"t\",\"token_time\":\"" +
                           future_time() + "\",\"pin_setctrl\":[],\"pwm_ctrl\":" + c.pwm_ctrl + "}}";
        EXPECT_EQ(handle_text(text), 0) << c.pwm_ctrl;
        EXPECT_EQ(dispatch_valt()[0], c.type) << c.pwm_ctrl;
        EXPECT_EQ(dispatch_valt()[1], c.mode) << c.pwm_ctrl;
        EXPECT_EQ(dispatch_valt()[2], c.val) << c.pwm_ctrl;
    }
}

TEST_F(DispatchTest, IncompleteDriveOrPinCommandDrivesNothingButChecksTheToken) {
    const char *bodies[] = {
        "{\"pwm_ctrl\":{\"type\":1,\"mode\":2,\"val\":3}}",          // type 3 without pin_setctrl
        "{\"pin_setctrl\":{},\"pwm_ctrl\":{\"type\":1,\"mode\":2}}", // no val
        "{\"pin_setctrl\":{},\"pwm_ctrl\":[1,2,3]}",                 // not an object
    };
    for (const char *b : bodies) {
        mqtt_test_reset();
        dispatch_valt()[0] = dispatch_valt()[1] = dispatch_valt()[2] = 99;
        core_json_tree body(cJSON_Parse(b));
        ASSERT_TRUE(body) << b;
        cJSON_AddStringToObject(body.get(), "token", "token-A");
        cJSON_AddStringToObject(body.get(), "token_time", future_time().c_str());
        EXPECT_EQ(handle_text(envelope(3, body.release())), 0) << b;
        EXPECT_EQ(dispatch_valt()[2], 99) << b;
        EXPECT_EQ(g_secret_key, "token-A") << b;
        EXPECT_EQ(take_verify_requests().size(), 1u) << b;
        EXPECT_EQ(g_devcontrol_exit_count, 0) << b;
    }
}

TEST_F(DispatchTest, PinCommandStoresPinAndSwitchValue) {
    struct {
        const char *pin_setctrl;
        uint8_t pin, val;
    } cases[] = {
        {"{\"pin\":7,\"val\":256}", 7, 0},       {"{\"pin\":7,\"val\":2}", 7, 1},
        {"{\"pin\":263,\"val\":1}", 7, 1},       {"{\"pin\":5,\"val\":0}", 5, 0},
        {"{\"pin\":\"5\",\"val\":\"1\"}", 0, 0},
    };
    for (const auto &c : cases) {
        mqtt_test_reset();
        dispatch_valt()[0] = dispatch_valt()[1] = dispatch_valt()[2] = 99;
        std::string text = "{\"head\":{\"message_type\":4},\"body\":{\"token\":\"t\",\"token_time\":\"" +
                           future_time() + "\",\"pwm_ctrl\":0,\"pin_setctrl\":" + c.pin_setctrl + "}}";
        EXPECT_EQ(handle_text(text), 0) << c.pin_setctrl;
        EXPECT_EQ(dispatch_valt()[0], 0) << c.pin_setctrl;
        EXPECT_EQ(dispatch_valt()[1], c.pin) << c.pin_setctrl;
        EXPECT_EQ(dispatch_valt()[2], c.val) << c.pin_setctrl;
    }
    // Without pwm_ctrl nothing is stored.
    mqtt_test_reset();
    dispatch_valt()[1] = 99;
    EXPECT_EQ(handle_text("{\"head\":{\"message_type\":4},\"body\":{\"token\":\"t\",\"token_time\":\"" +
                          future_time() + "\",\"pin_setctrl\":{\"pin\":7,\"val\":1}}}"),
              0);
    EXPECT_EQ(dispatch_valt()[1], 99);
}

TEST_F(DispatchTest, RefusedTokenActsOnNothing) {
    std::string text =
        "{\"head\":{\"message_type\":4},\"body\":{\"token\":\"t\",\"token_time\":\"1\",\"pwm_ctrl\":0,"
        "\"pin_setctrl\":{\"pin\":7,\"val\":1}}}";
    dispatch_valt()[1] = 99;
    EXPECT_EQ(handle_text(text), 0);
    EXPECT_EQ(dispatch_valt()[1], 99);
    EXPECT_EQ(g_verify_index, 1);
    EXPECT_EQ(g_devcontrol_exit_count, 6); // a refused command does not feed the watchdog
}

// A guarded command feeds the watchdog only when its token check lets it through; every other
// accepted envelope feeds it whatever it holds.
TEST_F(DispatchTest, OnlyAuthorisedGuardedCommandsFeedTheWatchdog) {
    const std::string valid = "\"token\":\"t\",\"token_time\":\"" + future_time() + "\"";
    const std::string expired = "\"token\":\"t\",\"token_time\":\"1\"";
    const std::string pin = ",\"pwm_ctrl\":0,\"pin_setctrl\":{\"pin\":9,\"val\":1}";
    const std::string forward = ",\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":150},\"pin_setctrl\":{}";
    struct {
        const char *what;
        bool server_refused;
        int type;
        std::string body;
        int count; // g_devcontrol_exit_count afterwards (6: not fed)
    } const cases[] = {
        {"drive, no token", false, 3, "{\"token_time\":\"4102444800\"" + forward + "}", 6},
        {"drive, no expiry", false, 3, "{\"token\":\"t\"" + forward + "}", 6},
        {"drive, token a number", false, 3, "{\"token\":7,\"token_time\":\"4102444800\"" + forward + "}", 6},
        {"drive, expired", false, 3, "{" + expired + forward + "}", 6},
        {"drive, refused by the server", true, 3, "{" + valid + forward + "}", 6},
        {"pin, expired", false, 4, "{" + expired + pin + "}", 6},
        {"pin, refused by the server", true, 4, "{" + valid + pin + "}", 6},
        {"camera, expired", false, 2, "{" + expired + "}", 6},
        {"camera, no token", false, 2, "{}", 6},
        {"drive, authorised", false, 3, "{" + valid + forward + "}", 0},
        {"pin, authorised", false, 4, "{" + valid + pin + "}", 0},
        {"drive, authorised but incomplete", false, 3, "{" + valid + "}", 0},
        {"unlisted type", true, 5, "{}", 0},
        {"verification answer", true, 2006, "{\"status\":\"0\"}", 0},
        {"audio request", true, 2001, "{}", 0},
    };
    for (const auto &c : cases) {
        mqtt_test_reset();
        if (c.server_refused) {
            handle_text("{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"0\",\"only_id\":\"x\"}}");
            ASSERT_FALSE(g_service_verify);
            g_devcontrol_exit_count = 6;
        }
        std::string head = "{\"head\":{\"message_type\":" + std::to_string(c.type) + "}";
        std::string text = head + ",\"body\":" + c.body + "}";
        EXPECT_EQ(handle_text(text), 0) << c.what;
        EXPECT_EQ(g_devcontrol_exit_count, c.count) << c.what;
        EXPECT_EQ(dispatch_message_type(), c.type) << c.what;
    }
}

class RebootTest : public DispatchTest {
  protected:
    void SetUp() override {
        DispatchTest::SetUp();
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
        setenv("CAR_FAKE_LOG", (dir_ + "/fake.log").c_str(), 1);
        setenv("CAR_INSTALL_DIR", dir_.c_str(), 1);
        settings_load();
    }
    void TearDown() override {
        unsetenv("CAR_FAKE_LOG");
        unsetenv("CAR_INSTALL_DIR");
        settings_load();
    }
    harness_scratch_dir scratch_{"car-mqtt-reboot"};
    std::string dir_;
};

TEST_F(RebootTest, RebootRunsWithoutAnyToken) {
    g_service_verify = false; // even while the server refuses
    g_verify_index = 1;
    EXPECT_EQ(handle_text("{\"head\":{\"message_type\":2011},\"body\":{}}"), 0);
    std::vector<fake_call> calls = fake_log_calls(dir_ + "/fake.log", "sudo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (fake_call{"sudo", "reboot"}));
    EXPECT_EQ(fake_log_calls(dir_ + "/fake.log", "reboot").size(), 1u);
}

TEST_F(RebootTest, OtherTypesRebootNothing) {
    for (const char *t :
         {"{\"head\":{\"message_type\":2010},\"body\":{}}", "{\"head\":{\"message_type\":2011},\"body\":[]}",
          "{\"head\":{\"message_type\":\"2011\"},\"body\":{}}"})
        handle_text(t);
    EXPECT_TRUE(fake_log_read(dir_ + "/fake.log").empty());
}

TEST_F(RebootTest, ChangeNameHandsDateAndIdToTheIdChange) {
    std::ofstream(dir_ + "/Deviceld.txt") << "AB0101CDEFGH12";
    EXPECT_EQ(handle_text("{\"head\":{\"message_type\":2002},\"body\":{\"id\":\"AB0102CDEFGH99\","
                          "\"date\":\"202501311530\"}}"),
              0);
    EXPECT_EQ(test_read_file(dir_ + "/Deviceld.txt"), "AB0102CDEFGH99");
    EXPECT_EQ(test_read_file(dir_ + "/deviceback/Deviceld.txt.202501311530"), "AB0101CDEFGH12");
}

TEST_F(RebootTest, ChangeNameNeedsTwoStrings) {
    std::ofstream(dir_ + "/Deviceld.txt") << "AB0101CDEFGH12";
    for (const char *body : {"{\"id\":\"AB0102CDEFGH99\"}", "{\"date\":\"202501311530\"}",
                             "{\"id\":12345678901234,\"date\":\"202501311530\"}",
                             "{\"id\":\"AB0102CDEFGH99\",\"date\":202501311530}"}) {
        core_json_tree b(cJSON_Parse(body));
        ASSERT_TRUE(b) << body;
        EXPECT_EQ(device_mqttchange_name(b.get()), 0) << body;
    }
    EXPECT_EQ(test_read_file(dir_ + "/Deviceld.txt"), "AB0101CDEFGH12");
    EXPECT_TRUE(fake_log_read(dir_ + "/fake.log").empty());
}

} // namespace
