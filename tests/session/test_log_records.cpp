// What the command channel writes to the real log, record by record and in order: the envelope,
// the token check, the verification requests and answers, and the handlers' closing lines. No
// token value may appear in any of it.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/logger/mylog.h"
#include "modules/settings/settings.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/session/mqtt_test_util.h"

namespace {

// A token that must never be found in the log, not even in part.
const char k_token[] = "Sx9-SECRET-tok";
const char k_other_token[] = "Qz7-SECRET-two";

struct record {
    std::string level;
    std::string text;
    bool operator==(const record &o) const { return level == o.level && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const record &r) { return os << "[" << r.level << "] " << r.text; }

class LogRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
        setenv("CAR_INSTALL_DIR", dir_.c_str(), 1);
        settings_load();
        ASSERT_EQ(mylog_init(), 0);
        take_records(); // the log's own start-up line
        mqtt_test_reset();
    }
    void TearDown() override {
        my_log_close();
        unsetenv("CAR_INSTALL_DIR");
        settings_load();
    }

    std::string log_text() const { return harness_read_file(dir_ + "/log/log.log"); }
    // Every record since the last call, as level and message; the motion layer's complaint
    // about the unconfigured model of these tests is left out.
    std::vector<record> take_records() {
        std::vector<record> out;
        std::istringstream in(log_text());
        std::string line;
        size_t n = 0;
        for (; std::getline(in, line); n++) {
            if (n < seen_) continue;
            size_t open = line.find(" [");
            size_t close = line.find("] ", open);
            if (open == std::string::npos || close == std::string::npos) continue;
            record r{line.substr(open + 2, close - open - 2), line.substr(close + 2)};
            if (r.text.rfind("Error: Device", 0) == 0) continue;
            out.push_back(r);
        }
        seen_ = n;
        return out;
    }
    // The current second is read inside the check; its record is compared by prefix.
    static void blank_now(std::vector<record> &records) {
        for (record &r : records)
            if (r.text.rfind("目前时间戳:", 0) == 0) r.text = "目前时间戳:NOW";
    }
    // The records without the session thread's closing line, which must be there once and after
    // the first record (the message type); the worker's lines and it interleave as they run.
    static std::vector<record> session_line_taken_out(std::vector<record> records) {
        const record line{"DEBUG", "进入设备接收mqtt"};
        auto at = std::find(records.begin(), records.end(), line);
        EXPECT_NE(at, records.end()) << "no session line";
        if (at == records.end()) return records;
        EXPECT_NE(at, records.begin()) << "the session line before the message type";
        records.erase(at);
        EXPECT_EQ(std::find(records.begin(), records.end(), line), records.end()) << "two session lines";
        return records;
    }
    static std::string request_text(const std::string &token_mask, const std::string &id) {
        return "{\"body\":{\"data\":\"" + token_mask + "\",\"only_id\":\"" + id +
               "\"},\"head\":{\"message_type\":3006}}";
    }

    harness_scratch_dir scratch_{"car-mqtt-log"};
    std::string dir_;
    size_t seen_ = 0;
};

TEST_F(LogRecordTest, GuardedCommandsAndAnswers) {
    const std::string expiry = future_time();
    const std::string mask = mqtt_token_mask(k_token);
    ASSERT_EQ(mask, "<14 chars>");

    // First command: the token is adopted, and the re-check (no request sent yet) sends one.
    ASSERT_EQ(handle_text(envelope(3, drive_body(k_token, expiry, 1, 2, 300))), 0);
    std::string id1 = mqtt_auth_request_id();
    ASSERT_EQ(id1.size(), 10u);
    std::vector<record> got = take_records();
    blank_now(got);
    std::vector<record> want = {
        {"DEBUG", "message_type: 3"},
        {"NOTICE", "topic相同"},
        {"DEBUG", "目前时间戳:NOW"},
        {"DEBUG", "token时间戳:" + expiry},
        {"DEBUG", "g_verify_index= 0 "},
        {"DEBUG", id1},
        {"DEBUG", request_text(mask, id1)},
        {"DEBUG", "在有效期内"},
        {"INFO", "count: 0"},
        {"DEBUG", "g_verify_count=0"},
        {"INFO", "token: " + mask},
        {"INFO", "token_time: " + expiry},
        {"DEBUG", "typeTemp:1"},
        {"DEBUG", "modeTemp:2"},
        {"DEBUG", "valTemp:44"},
        {"DEBUG", "进入pwm控制"},
        {"DEBUG", "进入设备接收mqtt"},
    };
    EXPECT_EQ(got, want);

    // A changed token sends a request at once; an expired one is refused.
    ASSERT_EQ(handle_text("{\"head\":{\"message_type\":4},\"body\":{\"token\":\"" +
                          std::string(k_other_token) +
                          "\",\"token_time\":\"12\",\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":7,\"val\":1}}}"),
              0);
    std::string id2 = mqtt_auth_request_id();
    const std::string mask2 = mqtt_token_mask(k_other_token);
    got = take_records();
    blank_now(got);
    want = {
        {"DEBUG", "message_type: 4"},
        {"DEBUG", id2},
        {"DEBUG", request_text(mask2, id2)},
        {"NOTICE", "topic不同，验证完成"},
        {"DEBUG", "目前时间戳:NOW"},
        {"DEBUG", "token时间戳:12"},
        {"DEBUG", "不在有效期内"},
        {"DEBUG", "g_verify_index= 1 "},
        {"INFO", "token: " + mask2},
        {"INFO", "token_time: 12"},
        {"WARN", "验证不通过"},
        {"DEBUG", "进入引脚控制"},
        {"DEBUG", "进入设备接收mqtt"},
    };
    EXPECT_EQ(got, want);

    // Answers: a stale id refuses, the latest id with "1" confirms, a key missing is malformed.
    auto answer = [](const std::string &status, const std::string &only_id) {
        cJSON *b = cJSON_CreateObject();
        cJSON_AddStringToObject(b, "status", status.c_str());
        cJSON_AddStringToObject(b, "only_id", only_id.c_str());
        return envelope(2006, b);
    };
    ASSERT_EQ(handle_text(answer("1", id1)), 0);
    ASSERT_EQ(handle_text(answer("1", id2)), 0);
    ASSERT_EQ(handle_text("{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"1\"}}"), 0);
    want = {
        {"DEBUG", "message_type: 2006"},
        {"DEBUG", "data: 1"},
        {"DEBUG", "onlyid: " + id1},
        {"DEBUG", "获得验证c错误，禁止使用"},
        {"DEBUG", "g_verify_index= 1 "},
        {"DEBUG", "进入消息为2006验证"},
        {"DEBUG", "进入设备接收mqtt"},
        {"DEBUG", "message_type: 2006"},
        {"DEBUG", "data: 1"},
        {"DEBUG", "onlyid: " + id2},
        {"DEBUG", "获得验证正确"},
        {"DEBUG", "进入消息为2006验证"},
        {"DEBUG", "进入设备接收mqtt"},
        {"DEBUG", "message_type: 2006"},
        {"DEBUG", "验证为空"},
        {"DEBUG", "g_verify_index= 1 "},
        {"DEBUG", "进入消息为2006验证"},
        {"DEBUG", "进入设备接收mqtt"},
    };
    EXPECT_EQ(take_records(), want);

    // A guarded command without its token fields, and a type the table does not list.
    ASSERT_EQ(handle_text("{\"head\":{\"message_type\":2},\"body\":{\"token\":\"x\"}}"), 0);
    ASSERT_EQ(handle_text("{\"head\":{\"message_type\":5},\"body\":{}}"), 0);
    // clang-format off
    want = {
        {"DEBUG", "message_type: 2"},
        {"DEBUG", "验证为空"},
        {"WARN", "验证不通过"},
        {"DEBUG", "进入刷新"},
        {"DEBUG", "进入设备接收mqtt"},
        {"DEBUG", "message_type: 5"},
        {"DEBUG", "进入设备接收mqtt"},
    };
    // clang-format on
    EXPECT_EQ(take_records(), want);

    std::string all = log_text();
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
}

TEST_F(LogRecordTest, ChangeNameLogsAfterTheChange) {
    // No ID file: the change reports that and does nothing. It runs on the command worker, so
    // its lines and the dispatcher's line after them come from there, in this order; the session
    // thread's own line may fall anywhere among them once the message type is logged.
    ASSERT_EQ(handle_text("{\"head\":{\"message_type\":2002},\"body\":{\"id\":\"AB0102CDEFGH99\","
                          "\"date\":\"202501311530\"}}"),
              0);
    std::vector<record> want = {
        {"DEBUG", "message_type: 2002"},     {"WARN", "设备文件不存在: " + dir_ + "/Deviceld.txt"},
        {"DEBUG", "设备ID: AB0102CDEFGH99"}, {"DEBUG", "日期: 202501311530"},
        {"DEBUG", "进入修改设备号"},
    };
    EXPECT_EQ(session_line_taken_out(take_records()), want);
}

TEST_F(LogRecordTest, RebootLogsItsLineAfterTheCommand) {
    ASSERT_EQ(handle_text("{\"head\":{\"message_type\":2011},\"body\":{}}"), 0);
    std::vector<record> want = {
        {"DEBUG", "message_type: 2011"},
        {"DEBUG", "重启成功"}, // on the worker, once the command has returned
    };
    EXPECT_EQ(session_line_taken_out(take_records()), want);
}

TEST_F(LogRecordTest, MalformedEnvelopesAndDroppedPayloadsLogNothing) {
    for (const char *text : {"{\"head\":{\"message_type\":\"3\"},\"body\":{}}",
                             "{\"head\":{\"message_type\":3},\"body\":[]}", "not json", ""})
        mqtt_message_handle(mqtt_topic_ser2dev_number(), text, strlen(text));
    EXPECT_TRUE(take_records().empty());
}

} // namespace
