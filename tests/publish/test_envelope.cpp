// The reply envelope: its shape and key order, the formatted variant, the masked log line, the
// second topic, and the report of a publish that fails.
#include <mosquitto.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/publish/mqtt_publish.h"
#include "tests/harness/harness_log_capture.h"
#include "tests/harness/harness_publish_capture.h"

namespace {

class EnvelopeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        publish_capture_fail_with(0);
        publish_capture_clear();
        log_records_clear();
    }
    void TearDown() override { publish_capture_fail_with(0); }
};

cJSON *status_body(const char *secret) {
    cJSON *body = cJSON_CreateObject();
    cJSON_AddNumberToObject(body, "status", 1);
    cJSON_AddStringToObject(body, "data", secret);
    return body;
}

TEST_F(EnvelopeTest, BodyComesFirstAndTheSentTextIsLoggedBeforeItGoesOut) {
    const char *want = "{\"body\":{\"status\":1,\"data\":\"x\"},\"head\":{\"message_type\":3001}}";
    EXPECT_EQ(mqtt_publish_envelope("AB0101CDEFGH12", 3001, status_body("x")), 0);
    std::vector<captured_publish> sent = publish_capture_take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, "AB0101CDEFGH12");
    EXPECT_EQ(sent[0].text, want);
    std::vector<log_record> logged = log_records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, LOG_DEBUG);
    EXPECT_EQ(logged[0].text, want);
    EXPECT_EQ(mqtt_envelope_text(3001, status_body("x")), want);
}

TEST_F(EnvelopeTest, StylesFormatMaskAndCopyToASecondTopic) {
    mqtt_envelope_style style;
    style.formatted = true;
    style.shown_body = status_body("<6 chars>");
    style.also_to = "dev2app/AB0101CDEFGH12";
    EXPECT_EQ(mqtt_publish_envelope("AB0101CDEFGH12", 3006, status_body("secret"), style), 0);
    std::vector<captured_publish> sent = publish_capture_take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].topic, "dev2app/AB0101CDEFGH12");
    EXPECT_EQ(sent[0].text, sent[1].text);
    EXPECT_NE(sent[0].text.find("\n\t\"body\":"), std::string::npos) << sent[0].text;
    EXPECT_NE(sent[0].text.find("\"secret\""), std::string::npos);
    std::vector<log_record> logged = log_records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].text.find("secret"), std::string::npos) << logged[0].text;
    EXPECT_NE(logged[0].text.find("<6 chars>"), std::string::npos) << logged[0].text;
}

TEST_F(EnvelopeTest, AFailedPublishIsReportedAndLogged) {
    const struct {
        int rc;
        const char *shown;
    } cases[] = {{MOSQ_ERR_NO_CONN, "The client is not currently connected."}, {-1, "no client"}};
    for (const auto &c : cases) {
        log_records_clear();
        publish_capture_fail_with(c.rc);
        EXPECT_EQ(mqtt_publish_envelope("AB0101CDEFGH12", 3004, status_body("x")), c.rc);
        EXPECT_EQ(log_count(LOG_WARN, std::string("消息3004发布到AB0101CDEFGH12失败: ") + c.shown), 1)
            << c.rc;
    }
    // Without a topic nothing can go out: a failure as well.
    publish_capture_fail_with(0);
    log_records_clear();
    EXPECT_EQ(mqtt_publish_envelope(nullptr, 3004, status_body("x")), -1);
    EXPECT_EQ(log_count(LOG_WARN, "消息3004发布到(无主题)失败: no client"), 1);
}

TEST_F(EnvelopeTest, ABodyThatCouldNotBeBuiltSendsNothing) {
    EXPECT_EQ(mqtt_publish_envelope("AB0101CDEFGH12", 3003, nullptr), -2);
    EXPECT_TRUE(publish_capture_take().empty());
    EXPECT_EQ(log_count(LOG_ERROR, "消息3003创建失败"), 1);
}

} // namespace
