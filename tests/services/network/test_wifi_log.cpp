// What the Wi-Fi code writes to the controller's log: the exact records of joins, fall-backs,
// forgetting and the saved file, and never a password, whatever the commands echo.
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "modules/services/network/network.h"
#include "modules/services/network/wifi.h"
#include "tests/services/network/wifi_fixture.h"

namespace {

using records = std::vector<std::string>;

const char k_secret[] = "pw-S3cret";
// A failure text that repeats the password it was given, as a verbose tool might.
const char k_echoing_failure[] = "Error: key 'pw-S3cret' rejected by pw-S3cret check.";

struct join_log_case {
    const char *name;
    const char *join_output; // null: the join succeeds
    int join_rc;
    const char *fallback;
    const char *fallback_output; // null: the re-join succeeds
    int expected;
    records logged;
};

class JoinLogTest : public WifiTest, public ::testing::WithParamInterface<join_log_case> {};

TEST_P(JoinLogTest, LogsEachStepAndNeverThePassword) {
    const join_log_case &c = GetParam();
    start_log();
    if (c.join_output) set_join("Net", c.join_output, c.join_rc);
    if (c.fallback_output) set_join(c.fallback, c.fallback_output, 10);
    EXPECT_EQ(connect_wifi_with_fallback("Net", k_secret, c.fallback), c.expected);
    EXPECT_EQ(log_records(), c.logged);
    EXPECT_EQ(log_text().find(k_secret), std::string::npos);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Joins, JoinLogTest,
    ::testing::Values(
        join_log_case{"joined", nullptr, 0, "Home", nullptr, WIFI_JOIN_OK,
                      {"DEBUG 🔌 正在连接 Wi-Fi：Net...", "DEBUG ✅ 已成功连接到：Net"}},
        join_log_case{"no_network_back_on_previous", k_nm_no_network, 10, "Home", nullptr, WIFI_JOIN_NO_SSID,
                      {"DEBUG 🔌 正在连接 Wi-Fi：Net...", "WARN ❌ 连接失败：Wi-Fi 'Net' 不存在。",
                       "WARN ⚠️ 连接失败，尝试回退连接原Wi-Fi：Home", "DEBUG ✅ 回退连接成功：Home"}},
        join_log_case{"refused_no_previous", k_nm_secrets, 4, "", nullptr, WIFI_JOIN_BAD_PASSWORD,
                      {"DEBUG 🔌 正在连接 Wi-Fi：Net...", "WARN ❌ 连接失败：密码错误。"}},
        join_log_case{"echoed_password_masked", k_echoing_failure, 4, "Home", k_echoing_failure,
                      WIFI_JOIN_FALLBACK_FAILED,
                      {"DEBUG 🔌 正在连接 Wi-Fi：Net...",
                       "ERROR ❌ 连接失败，未知错误：Error: key '***' rejected by *** check.",
                       "WARN ⚠️ 连接失败，尝试回退连接原Wi-Fi：Home",
                       "WARN ❌ 回退连接失败：Error: key '***' rejected by *** check."}}),
    [](const ::testing::TestParamInfo<join_log_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(WifiTest, ChangeForgetAndSavedFileAreLoggedWithoutThePassword) {
    start_log();
    set_active("Home");
    store_connection("Home.nmconnection",
                     std::string("[wifi]\nssid=Home\n[wifi-security]\npsk=") + k_secret + "\n");
    set_join("New", k_nm_secrets, 4);
    EXPECT_EQ(change_wifi_connect("New", "other-pw"), WIFI_JOIN_BAD_PASSWORD);
    ASSERT_EQ(write_wifi_conf(), 0);
    ASSERT_EQ(extract_wifi_file(), 0);
    EXPECT_EQ(compare_ssid_with_file(), 0);
    delete_wifi_conf();
    EXPECT_EQ(delete_wifi_by_ssid("Home"), 0);
    put("delete-" + fake_hex("Gone") + ".rc", "10");
    EXPECT_EQ(delete_wifi_by_ssid("Gone"), 10);

    EXPECT_EQ(log_records(), (records{
                                 "DEBUG 🔌 正在连接 Wi-Fi：New...",
                                 "WARN ❌ 连接失败：密码错误。",
                                 "WARN ⚠️ 连接失败，尝试回退连接原Wi-Fi：Home",
                                 "DEBUG ✅ 回退连接成功：Home",
                                 "NOTICE 返回代码：-3",
                                 "DEBUG 已写入到配置文件: " + conf_path(),
                                 "DEBUG SSID: Home",
                                 "DEBUG PASSWORD: 已读取",
                                 "DEBUG File SSID: Home",
                                 "DEBUG Current SSID: Home",
                                 "DEBUG wifi没有发生改变或其他问题",
                                 "DEBUG Deleted: " + conf_path(),
                                 "DEBUG Successfully deleted WiFi connection named: Home",
                                 "WARN Failed to delete WiFi connection named: Gone",
                             }));
    EXPECT_EQ(log_text().find(k_secret), std::string::npos);
    EXPECT_EQ(log_text().find("other-pw"), std::string::npos);
}

TEST_F(WifiTest, AChangeRequestLogsItsStepsButNoPassword) {
    start_log();
    set_active("Home");
    set_online("Home");
    set_online("New");
    store_connection("Home.nmconnection",
                     std::string("[wifi]\nssid=Home\n[wifi-security]\npsk=") + k_secret + "\n");
    cJSON *body = cJSON_Parse(R"({"wifi_ssid":"New","wifi_password":"new-S3cret"})");
    wifi_change_recmqtt(body);
    cJSON_Delete(body);

    records table_lines;
    for (const std::string &r : log_records())
        for (const char *step : {"DEBUG 文件已创建", "DEBUG 写入成功", "DEBUG ssid:", "DEBUG 重启成功"})
            if (r.rfind(step, 0) == 0) table_lines.push_back(r);
    EXPECT_EQ(table_lines,
              (records{"DEBUG 文件已创建", "DEBUG 写入成功", "DEBUG ssid:Home", "DEBUG 重启成功"}));
    EXPECT_EQ(log_text().find(k_secret), std::string::npos);
    EXPECT_EQ(log_text().find("new-S3cret"), std::string::npos);
}

} // namespace
