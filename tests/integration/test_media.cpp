// Audio over the real broker: a play request (2001) reaches the player through the fakes and the
// outcome comes back as a 3001 report on the device's own topic.
#include <string>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "tests/support/vehicle_test.h"

namespace {

struct json_holder {
    cJSON *p;
    explicit json_holder(const std::string &text) : p(cJSON_Parse(text.c_str())) {}
    ~json_holder() { cJSON_Delete(p); }
};

class MediaIntegration : public VehicleTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(connect_app(true));
        ASSERT_NO_FATAL_FAILURE(start_vehicle());
    }

    // Sends a 2001 and returns the 3001 report that follows (empty when none came).
    std::string play(const std::string &body) {
        size_t from = app_.message_count();
        EXPECT_TRUE(send(R"({"head":{"message_type":2001},"body":)" + body + "}"));
        test_mqtt_message report;
        bool got = app_.wait_for(
            [](const test_mqtt_message &m) {
                return m.payload.find("\"message_type\":3001") != std::string::npos;
            },
            20000, from, &report);
        if (!got) return "";
        EXPECT_EQ(report.topic, k_vehicle_id);
        return report.payload;
    }
};

TEST_F(MediaIntegration, PlayRequestOverTheBrokerIsPlayedAndReportedWithStatusOne) {
    std::string report =
        play(R"({"audioLink":"http://media.test/horn.mp3","key":"req-1","status":0,"volume":1.5})");
    ASSERT_FALSE(report.empty()) << "no 3001 report";
    EXPECT_EQ(report, R"({"body":{"type":"audio","audioLink":"http://media.test/horn.mp3","key":"req-1",)"
                      R"("status":1,"volume":1.5},"head":{"message_type":3001}})");

    std::vector<fake_call> played = ctl_.fake_calls("ffplay");
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0], (fake_call{"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", "-af",
                                    "volume=1.500000", "http://media.test/horn.mp3"}));
    EXPECT_TRUE(ctl_.wait_for_log("播放已成功完成 : http://media.test/horn.mp3 "));
}

TEST_F(MediaIntegration, FailingPlayerIsReportedWithStatusTwo) {
    ASSERT_TRUE(ctl_.running());
    scenario("ffplay.rc", "1");
    std::string report = play(R"({"audioLink":"http://media.test/broken.mp3","key":"req-2","status":0})");
    ASSERT_FALSE(report.empty()) << "no 3001 report";
    json_holder json(report);
    ASSERT_NE(json.p, nullptr);
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(json.p, "body");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body, "status")->valueint, 2);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(body, "key")->valuestring, "req-2");
    EXPECT_TRUE(ctl_.wait_for_log("播放失败或中断: http://media.test/broken.mp3 "));
}

} // namespace
