// The log against hostile texts over the real broker: a line feed in an outside field never
// starts a record of its own, and long fields are cut, so a flood of requests stays small.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/controller_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_mqtt_client.h"

namespace {

const char k_device_id[] = "AB0101CDEFGH12";
const char k_forged[] = "2026-01-01 00:00:00.000 [INFO] forged";

long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

TEST(LogBounds, OutsideTextsCannotForgeRecordsOrFloodTheLog) {
    test_broker broker;
    ASSERT_TRUE(broker.start());
    controller_process ctl;
    ctl.use_broker(broker.host(), broker.port(), broker.user(), broker.password());
    test_mqtt_client app;
    ASSERT_TRUE(app.connect(broker.host(), broker.port(), broker.user(), broker.password()));
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(broker.wait_log(std::string("app2dev/") + k_device_id, 20000));
    ASSERT_TRUE(ctl.wait_for_log("Connected to broker"));

    const std::string topic = std::string("app2dev/") + k_device_id;
    const std::string server_topic = std::string("ser2dev/") + k_device_id;
    const std::string nl = std::string("\\n") + k_forged + "\\n";
    const std::string big(100000, 'x');
    // Fields that reach the log: the audio link and key, the new ID and date, the token's
    // expiry, the verification answer's status and id, the Wi-Fi SSID.
    const std::string messages[] = {
        R"({"head":{"message_type":2001},"body":{"audioLink":"http://a)" + nl + big + R"(","key":"k)" + nl +
            R"(","status":5}})",
        R"({"head":{"message_type":2002},"body":{"device_id":"AB)" + nl + R"(","date":"2026)" + nl + R"("}})",
        R"({"head":{"message_type":3},"body":{"token":"t","token_time":"9)" + nl + big +
            R"(","pin_setctrl":[3,1,100]}})",
        R"({"head":{"message_type":2006},"body":{"status":"1)" + nl + R"(","only_id":"x)" + nl + big +
            R"("}})",
        R"({"head":{"message_type":2004},"body":{"ssid":"Home)" + nl + big + R"(","password":"pw-S3cret"}})",
    };
    long before = file_size(ctl.log_path());
    const int rounds = 10;
    for (int i = 0; i < rounds; i++)
        for (const std::string &m : messages)
            // The verification answer is the server's, taken only from its topic.
            ASSERT_TRUE(
                app.publish(m.find("\"message_type\":2006") != std::string::npos ? server_topic : topic, m));
    // Every round has been handled once its verification answer has.
    ASSERT_TRUE(controller_process::wait_until(
        [&] { return ctl.log_lines_with("进入消息为2006验证").size() >= (size_t)rounds; }, 20000));

    for (const std::string &line : ctl.log_lines()) {
        EXPECT_NE(line.rfind(k_forged, 0), 0u) << "a forged record: " << line;
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
        EXPECT_EQ(line.find("pw-S3cret"), std::string::npos);
    }
    // Fifty requests carrying about 5 MB in all add a few tens of kilobytes at the most.
    long grown = file_size(ctl.log_path()) - before;
    EXPECT_LT(grown, 200 * 1024) << grown << " bytes of log for " << rounds * 5 << " requests";
    EXPECT_EQ(ctl.stop(), 0);
}

} // namespace
