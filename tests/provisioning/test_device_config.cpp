// Remote configuration: the reply table, the growing response buffer, and the request against
// a real HTTP server on loopback (answering, down, and silent).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "modules/identity/device.h"
#include "modules/provisioning/device_config.h"
#include "modules/provisioning/provisioning.h"
#include "modules/provisioning/testing.h"
#include "tests/identity/device_fixture.h"
#include "tests/support/loopback_http.h"

namespace {

class ConfigTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        defaults();
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        unsetenv("all_proxy");
        unsetenv("ALL_PROXY");
    }
    void TearDown() override {
        defaults();
        config_time_limits_set(5000, 15000);
        unsetenv("CAR_FETCH_CONFIG_AT_START");
        unsetenv("CAR_CONFIG_SERVER_HOST");
        DeviceTest::TearDown();
    }
    static void defaults() {
        g_warn_voltage_value = 10.7;
        g_err_voltage_value = 9.7;
        g_enable_buzzer_value = false;
        g_shot_speed_value = 0.5;
        device_config_err_code_reset();
    }
    void fetch_from(const std::string &host) {
        setenv("CAR_FETCH_CONFIG_AT_START", "1", 1);
        setenv("CAR_CONFIG_SERVER_HOST", host.c_str(), 1);
        settings_load();
    }
    void identity(const char *id) {
        write(path("Deviceld.txt"), id);
        ASSERT_EQ(device_id_file_init(), 0);
        ASSERT_EQ(device_mqtt_topic_init(), 0);
    }
    static bool defaults_in_force() {
        return g_warn_voltage_value == 10.7 && g_err_voltage_value == 9.7 && !g_enable_buzzer_value &&
               g_shot_speed_value == 0.5;
    }
};

struct reply_case {
    const char *reply;
    int result;
    double warn, err, shot;
    bool buzzer;
    int32_t err_code;
    const char *log_line; // a line it logs, or null
};

TEST_F(ConfigTest, ReplyTable) {
    const reply_case cases[] = {
        {"", 1, 10.7, 9.7, 0.5, false, 0, nullptr},
        {"not json", 1, 10.7, 9.7, 0.5, false, 0, nullptr},
        {"[1,2]", 2, 10.7, 9.7, 0.5, false, 0, "date数据段为空"},
        {R"({"errCode":0,"errMsg":"ok"})", 2, 10.7, 9.7, 0.5, false, 0, "date数据段为空"},
        {R"({"errMsg":"ok","data":{"shot_speed":0.2}})", 3, 10.7, 9.7, 0.5, false, 0, "errCode数据段为空"},
        {R"({"errCode":3,"errMsg":"no","data":{"shot_speed":0.2,"warn_voltage":11}})", 6, 10.7, 9.7, 0.5,
         false, 3, nullptr},
        {R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":1.5}})", 0, 10.7, 9.7, 0.5, false, 0,
         "g_shot_speed_value: 0.50"},
        {R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":-0.1}})", 0, 10.7, 9.7, 0.5, false, 0,
         "g_shot_speed_value: 0.50"},
        {R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":1}})", 0, 10.7, 9.7, 1.0, false, 0,
         "g_shot_speed_value: 1.00"},
        {R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":0}})", 0, 10.7, 9.7, 0.0, false, 0,
         "g_shot_speed_value: 0.00"},
        {R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"warn_voltage":11.1}})", 0, 11.1, 9.7,
         0.5, true, 0, "g_warn_voltage_value: 11.10"},
        {R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true}})", 0, 10.7, 9.7, 0.5, true, 0,
         "enable_buzzer: true"},
        {R"({"errCode":0,"data":{"err_voltage":9.1}})", 0, 10.7, 9.1, 0.5, false, 0, "errMsg数据段为空"},
        {R"({"errCode":0,"errMsg":"","data":{"force_version":"2.0.1"}})", 0, 10.7, 9.7, 0.5, false, 0,
         "g_force_versionptr: 2.0.1"},
        // Keys of the wrong type are skipped; an errCode that is no number does not stop it.
        {R"({"errCode":"7","errMsg":"","data":{"enable_buzzer":"yes","warn_voltage":"11","shot_speed":"0.3","err_voltage":null}})",
         0, 10.7, 9.7, 0.5, false, 0, nullptr},
        {R"({"errCode":0,"errMsg":"ok","data":[1]})", 0, 10.7, 9.7, 0.5, false, 0, nullptr},
        // The voltages are taken as they come, not compared with each other.
        {R"({"errCode":0,"errMsg":"ok","data":{"warn_voltage":9,"err_voltage":12,"enable_buzzer":false}})", 0,
         9.0, 12.0, 0.5, false, 0, "g_err_voltage_value: 12.00"},
    };
    for (const reply_case &c : cases) {
        SCOPED_TRACE(c.reply);
        defaults();
        EXPECT_EQ(analysis_request_json(c.reply), c.result);
        EXPECT_DOUBLE_EQ(g_warn_voltage_value, c.warn);
        EXPECT_DOUBLE_EQ(g_err_voltage_value, c.err);
        EXPECT_DOUBLE_EQ(g_shot_speed_value, c.shot);
        EXPECT_EQ(g_enable_buzzer_value, c.buzzer);
        EXPECT_EQ(device_config_err_code(), c.err_code);
        if (c.log_line) {
            EXPECT_TRUE(logged(c.log_line));
        }
    }
    EXPECT_EQ(analysis_request_json(nullptr), 1);
}

TEST_F(ConfigTest, ResponseBufferGrowsAndStaysTerminated) {
    http_response r{(char *)malloc(1), 0};
    r.memory[0] = '\0';
    char piece[] = "abc";
    EXPECT_EQ(WriteMemoryCallback(piece, 1, 3, &r), 3u);
    EXPECT_EQ(WriteMemoryCallback(piece, 3, 1, &r), 3u);
    EXPECT_EQ(WriteMemoryCallback(piece, 1, 0, &r), 0u);
    EXPECT_EQ(r.size, 6u);
    EXPECT_STREQ(r.memory, "abcabc");
    // A reply beyond the limit aborts the transfer instead of growing without end.
    std::string big(k_config_reply_max, 'x');
    EXPECT_EQ(WriteMemoryCallback(&big[0], 1, big.size(), &r), 0u);
    EXPECT_EQ(r.size, 6u);
    EXPECT_STREQ(r.memory, "abcabc");
    free(r.memory);
}

TEST_F(ConfigTest, OptionOffOnlyLogs) {
    loopback_http server(R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":0.29}})");
    setenv("CAR_CONFIG_SERVER_HOST", server.host().c_str(), 1);
    settings_load();
    EXPECT_EQ(request_date(), 0);
    EXPECT_TRUE(logged("HTTP Mode 2: 执行代码B"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(defaults_in_force());
}

TEST_F(ConfigTest, PostsTheDeviceIdAndAppliesTheReply) {
    identity("AB0101CDEFGH12\n");
    loopback_http server(R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":0.29,"enable_buzzer":true}})");
    fetch_from(server.host());
    EXPECT_EQ(request_date(), 0);
    std::vector<loopback_http::request> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.rfind("POST /api/v1/device/config HTTP/1.1\r\n", 0), 0u) << reqs[0].head;
    EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json"), std::string::npos) << reqs[0].head;
    EXPECT_EQ(reqs[0].body, R"({"device_id":"AB0101CDEFGH12"})");
    EXPECT_DOUBLE_EQ(g_shot_speed_value, 0.29);
    EXPECT_TRUE(g_enable_buzzer_value);
    EXPECT_TRUE(logged("g_shot_speed_value: 0.29"));
    EXPECT_TRUE(logged(R"({"device_id":"AB0101CDEFGH12"})"));
}

TEST_F(ConfigTest, DeviceIdIsJsonEscapedInTheBody) {
    identity("AB0101\"x\\yCDEF\n");
    char *body = wirte_json();
    ASSERT_NE(body, nullptr);
    cJSON *parsed = cJSON_Parse(body);
    ASSERT_NE(parsed, nullptr) << body;
    EXPECT_STREQ(cJSON_GetObjectItem(parsed, "device_id")->valuestring, "AB0101\"x\\yCDEF");
    cJSON_Delete(parsed);
    cJSON_free(body);
}

TEST_F(ConfigTest, UnreachableOrSilentServerLeavesTheDefaults) {
    EXPECT_EQ(config_time_limit_connect_ms(), 5000);
    EXPECT_EQ(config_time_limit_total_ms(), 15000);
    identity("AB0101CDEFGH12\n");

    fetch_from("127.0.0.1:" + std::to_string(loopback_http::closed_port()));
    EXPECT_EQ(request_date(), 0);
    EXPECT_TRUE(defaults_in_force());

    fetch_from("");
    EXPECT_EQ(request_date(), 0) << "no host: the transfer fails, start-up goes on";
    EXPECT_TRUE(defaults_in_force());

    // A server that takes the request and never answers is cut off by the total limit.
    loopback_http silent("", true);
    fetch_from(silent.host());
    config_time_limits_set(200, 500);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(request_date(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(silent.requests().size(), 1u);
    EXPECT_TRUE(defaults_in_force());
}

} // namespace
