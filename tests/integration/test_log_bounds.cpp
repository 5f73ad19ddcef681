// The log against hostile texts over the real broker: a line feed in an outside field never
// starts a record of its own, and long fields are cut, so a flood of requests stays small; a cut
// never splits a character, in the log or in what is published.
#include <sys/stat.h>

#include <string>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "tests/support/vehicle_test.h"

namespace {

const char k_forged[] = "2026-01-01 00:00:00.000 [INFO] forged";

long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

class LogBounds : public VehicleTest {
  protected:
    // The vehicle with its session up.
    void start() {
        ASSERT_NO_FATAL_FAILURE(start_vehicle());
        ASSERT_TRUE(ctl_.wait_for_log("Connected to broker"));
    }
};

TEST_F(LogBounds, OutsideTextsCannotForgeRecordsOrFloodTheLog) {
    ASSERT_NO_FATAL_FAILURE(connect_app(false));
    ASSERT_NO_FATAL_FAILURE(start());

    const std::string topic = std::string("app2dev/") + k_vehicle_id;
    const std::string server_topic = std::string("ser2dev/") + k_vehicle_id;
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
    long before = file_size(ctl_.log_path());
    const int rounds = 10;
    for (int i = 0; i < rounds; i++)
        for (const std::string &m : messages)
            // The verification answer is the server's, taken only from its topic.
            ASSERT_TRUE(
                app_.publish(m.find("\"message_type\":2006") != std::string::npos ? server_topic : topic, m));
    // Every round has been handled once its verification answer has.
    ASSERT_TRUE(controller_process::wait_until(
        [&] { return ctl_.log_lines_with("进入消息为2006验证").size() >= (size_t)rounds; }, 20000));

    for (const std::string &line : ctl_.log_lines()) {
        EXPECT_NE(line.rfind(k_forged, 0), 0u) << "a forged record: " << line;
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
        EXPECT_EQ(line.find("pw-S3cret"), std::string::npos);
    }
    // Fifty requests carrying about 5 MB in all add a few tens of kilobytes at the most.
    long grown = file_size(ctl_.log_path()) - before;
    EXPECT_LT(grown, 200 * 1024) << grown << " bytes of log for " << rounds * 5 << " requests";
    EXPECT_EQ(ctl_.stop(), 0);
}

// True when text is well-formed UTF-8 (no cut character, no stray continuation byte).
bool valid_utf8(const std::string &text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        size_t need = c < 0x80             ? 0
                      : (c & 0xE0) == 0xC0 ? 1
                      : (c & 0xF0) == 0xE0 ? 2
                      : (c & 0xF8) == 0xF0 ? 3
                                           : 9;
        if (need == 9 || i + need >= text.size() + (need ? 0 : 1)) return false;
        for (size_t k = 1; k <= need; k++)
            if (((unsigned char)text[i + k] & 0xC0) != 0x80) return false;
        i += need + 1;
    }
    return true;
}

TEST(Utf8Check, SeesACutCharacter) {
    EXPECT_TRUE(valid_utf8("ascii \xD0\xB4 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    EXPECT_FALSE(valid_utf8("cut \xD0"));
    EXPECT_FALSE(valid_utf8("cut \xE2\x82 and more"));
    EXPECT_FALSE(valid_utf8("stray \x80"));
}

// Every field the controller cuts, filled with two-byte (Cyrillic) and three-byte (CJK) text a
// byte longer than an even cut: the published copies and the log stay valid UTF-8.
TEST_F(LogBounds, MultiByteTextsAreCutOnCharacterBoundaries) {
    ASSERT_NO_FATAL_FAILURE(connect_app(true));

    // unit repeated after start up to bytes; each start below makes its field's bound fall inside
    // a character.
    auto repeat = [](const std::string &unit, size_t bytes, const std::string &start = "x") {
        std::string s = start;
        while (s.size() < bytes) s += unit;
        return s;
    };
    const std::string cyr = "\xD0\xB4";     // д
    const std::string cjk = "\xE4\xB8\xAD"; // 中
    // The active network (3003, 3004 and the log: 127 bytes), a listed network (the scan reads
    // 99-byte lines) and the version file (29 bytes, in the heartbeat).
    scenario("wifi-active", repeat(cyr, 300, ""));
    // Joins fail: the change is answered by a 3004.
    scenario("connect.out", "Error: No network with SSID 'x' found.");
    scenario("connect.rc", "10");
    scenario("ping.rc", "0");
    scenario("nmcli-scan.out", repeat(cjk, 120) + ":80\n");
    ASSERT_TRUE(ctl_.write_install_file("version.conf", repeat(cyr, 60, "") + "\n"));
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string topic = std::string("app2dev/") + k_vehicle_id;
    const std::string link = repeat(cyr, 700, "http://media.test/"); // 511 bytes kept
    const std::string key = repeat(cjk, 400);                        // 255 bytes kept
    const std::string big = repeat(cyr, 400);                        // 128 bytes logged
    const std::string messages[] = {
        R"({"head":{"message_type":2001},"body":{"audioLink":")" + link + R"(","key":")" + key +
            R"(","status":0,"volume":1.0}})",
        R"({"head":{"message_type":2002},"body":{"id":")" + big + R"(","date":"2/)" + big + R"("}})",
        R"({"head":{"message_type":3},"body":{"token":"t","token_time":"12)" + big +
            R"(","pwm_ctrl":{"type":1,"mode":1,"val":1},"pin_setctrl":{}}})",
        R"({"head":{"message_type":2006},"body":{"status":")" + big + R"(","only_id":")" + big + R"("}})",
        R"({"head":{"message_type":2003},"body":{}})",
    };
    // The verification answer is taken from the server's topic only.
    for (const std::string &m : messages)
        ASSERT_TRUE(app_.publish(m.find("\"message_type\":2006") != std::string::npos
                                     ? "ser2dev/" + std::string(k_vehicle_id)
                                     : topic,
                                 m));

    auto published = [&](int type) {
        test_mqtt_message m;
        auto of_type = [type](const test_mqtt_message &x) {
            cJSON *root = cJSON_Parse(x.payload.c_str());
            const cJSON *t = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "head"),
                                                              "message_type");
            bool match = cJSON_IsNumber(t) && t->valueint == type;
            cJSON_Delete(root);
            return match;
        };
        return app_.wait_for(of_type, 60000, 0, &m) ? m.payload : std::string();
    };
    // The change goes after the scan: a Wi-Fi request that finds one waiting is dropped.
    ASSERT_FALSE(published(3003).empty());
    ASSERT_TRUE(app_.publish(topic, R"({"head":{"message_type":2004},"body":{"wifi_ssid":")" + big +
                                        R"(","wifi_password":"pw"}})"));
    // 3001 (link and key), 3003 (active and listed network), 3004 (the join of an SSID that no
    // scan lists fails: status 5, with the active network) and the heartbeat (version).
    for (int type : {3001, 3003, 3004, 1}) {
        std::string payload = published(type);
        ASSERT_FALSE(payload.empty()) << "no message of type " << type << "\n"
                                      << ctl_.read_text(ctl_.log_path()).substr(0, 4000);
        EXPECT_TRUE(valid_utf8(payload)) << type << ": " << payload;
    }
    std::string report = published(3001);
    EXPECT_NE(report.find(link.substr(0, 510) + "\""), std::string::npos) << report.substr(0, 80);
    EXPECT_NE(report.find("\"" + key.substr(0, 253) + "\""), std::string::npos);
    EXPECT_NE(published(1).find("\"version\":\"" + repeat(cyr, 60, "").substr(0, 28) + "\""),
              std::string::npos);

    ASSERT_TRUE(
        controller_process::wait_until([&] { return !ctl_.log_lines_with("进入修改WiFi").empty(); }, 60000));
    std::vector<std::string> lines = ctl_.log_lines();
    for (const std::string &line : lines) EXPECT_TRUE(valid_utf8(line)) << line;
    // Each logged field is there, cut to its bound.
    for (const char *label :
         {"音频链接: ", "设备ID: ", "日期: ", "token_time: ", "data: ", "onlyid: ", "Wi-Fi："}) {
        bool seen = false;
        for (const std::string &line : lines) seen = seen || line.find(label) != std::string::npos;
        EXPECT_TRUE(seen) << label;
    }
    EXPECT_EQ(ctl_.stop(), 0);
}

} // namespace
