// The start-up check: one case per row of its decision table (saved file, active network,
// reachability), checking joins, forgotten connections, reports, the file and reboots.
#include <string>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "modules/services/network/network.h"
#include "modules/services/network/wifi.h"
#include "tests/harness/harness_publish_capture.h"
#include "tests/services/network/wifi_fixture.h"

namespace {

using strings = std::vector<std::string>;
using join_list = std::vector<strings>;

const char k_saved_home[] = "SSID=Home\nPASSWORD=homepw\n";
const strings k_factory_join{"tovik", std::string("<stdin> ") + k_factory_password};
const strings k_home_join{"Home", "<stdin> homepw"};
// Every message the rows of the check may log.
const char *const k_table_messages[] = {
    "没有更改WiFi",
    "说明不止一次更换wifi过",
    "成功回朔到上次WiFi",
    "成功回朔到上次WiFi但没网回到默认wifi",
    "wifi更改成功",
    "WiFi无网切回",
    "wifi更改失败，继续使用原WiFi，可使用查询指令查询",
    "在WiFi更改失败情况下使用默认连接tovik",
};

struct startup_case {
    const char *name;
    const char *file; // null: no file
    const char *active;
    strings online;
    std::vector<std::pair<std::string, const char *>> failing_joins;
    // Expectations.
    join_list joins;
    strings forgotten;
    std::vector<int> reports;
    const char *reported_ssid;
    const char *file_after; // null: no file
    int reboots;
    const char *logged; // the one message of the table logged, null: none
};

class StartupTest : public WifiTest, public ::testing::WithParamInterface<startup_case> {};

TEST_P(StartupTest, SettlesThePendingChange) {
    const startup_case &c = GetParam();
    start_log();
    store_connection("Home.nmconnection", "[wifi]\nssid=Home\n[wifi-security]\npsk=homepw\n");
    if (c.file) write_conf(c.file);
    set_active(c.active);
    for (const std::string &ssid : c.online) set_online(ssid);
    for (const auto &j : c.failing_joins) set_join(j.first, j.second, 4);

    EXPECT_EQ(wifi_change_sendmqtt_init(), 0);

    EXPECT_EQ(joins(), c.joins);
    EXPECT_EQ(forgotten(), c.forgotten);
    EXPECT_EQ(reports(), c.reports);
    if (c.reported_ssid) {
        ASSERT_EQ(publish_capture_all().size(), 1u);
        cJSON *root = cJSON_Parse(publish_capture_all()[0].text.c_str());
        const cJSON *ssid =
            cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "body"), "wifi_ssid");
        EXPECT_TRUE(cJSON_IsString(ssid) && std::string(ssid->valuestring) == c.reported_ssid);
        cJSON_Delete(root);
    }
    EXPECT_EQ(conf_exists(), c.file_after != nullptr);
    if (c.file_after) {
        EXPECT_EQ(read_conf(), c.file_after);
    }
    EXPECT_EQ(reboots(), c.reboots);
    // A saved password read for a join back is not kept once the check is over.
    EXPECT_EQ(std::string(wifi_Last_password, sizeof wifi_Last_password),
              std::string(sizeof wifi_Last_password, '\0'));

    strings logged;
    for (const std::string &r : log_records())
        for (const char *m : k_table_messages)
            if (r == std::string("DEBUG ") + m) logged.push_back(m);
    EXPECT_EQ(logged, c.logged ? strings{c.logged} : strings{});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, StartupTest,
    ::testing::Values(
        // No change pending.
        startup_case{"no_file_factory_online", nullptr, "tovik", {"tovik"}, {}, {}, {}, {0}, "tovik", nullptr, 0, nullptr},
        startup_case{"no_file_other_online", nullptr, "Home", {"Home"}, {}, {}, {}, {}, nullptr, nullptr, 0, nullptr},
        startup_case{"no_file_factory_offline", nullptr, "tovik", {}, {}, {}, {}, {}, nullptr, nullptr, 0, "没有更改WiFi"},
        startup_case{"no_file_other_offline", nullptr, "Home", {}, {}, {k_factory_join}, {"Home"}, {}, nullptr,
                     k_saved_home, 0, nullptr},
        startup_case{"no_file_other_offline_factory_absent", nullptr, "Home", {}, {{"tovik", k_nm_no_network}},
                     {k_factory_join, {"Home"}}, {"Home"}, {}, nullptr, k_saved_home, 0, nullptr},
        // On another network than the saved one, which is the factory network.
        startup_case{"changed_on_factory_saved_unreachable", k_saved_home, "tovik", {"tovik"},
                     {{"Home", k_nm_no_network}}, {k_home_join, {"tovik"}, k_factory_join}, {}, {}, nullptr,
                     k_saved_home, 0, "说明不止一次更换wifi过"},
        startup_case{"changed_on_factory_back_with_internet", k_saved_home, "tovik", {"Home"}, {}, {k_home_join},
                     {"tovik"}, {}, nullptr, nullptr, 0, "成功回朔到上次WiFi"},
        startup_case{"changed_on_factory_back_without_internet", k_saved_home, "tovik", {"tovik"}, {},
                     {k_home_join, k_factory_join}, {}, {}, nullptr, k_saved_home, 0, "成功回朔到上次WiFi但没网回到默认wifi"},
        // On another network than the saved one, not the factory network.
        startup_case{"changed_online", k_saved_home, "New", {"New"}, {}, {}, {}, {1}, "New", nullptr, 0, "wifi更改成功"},
        startup_case{"changed_offline_factory_joined", k_saved_home, "New", {}, {}, {k_factory_join}, {}, {},
                     nullptr, nullptr, 0, "WiFi无网切回"},
        startup_case{"changed_offline_factory_absent", k_saved_home, "New", {}, {{"tovik", k_nm_no_network}},
                     {k_factory_join, {"New"}}, {}, {}, nullptr, k_saved_home, 0, "WiFi无网切回"},
        // Still on the saved network.
        startup_case{"unchanged_online", k_saved_home, "Home", {"Home"}, {}, {}, {}, {2}, "Home", nullptr, 0, "wifi更改失败，继续使用原WiFi，可使用查询指令查询"},
        startup_case{"unchanged_offline_factory_online", k_saved_home, "Home", {"tovik"}, {}, {k_factory_join}, {},
                     {3}, "Home", k_saved_home, 1, "在WiFi更改失败情况下使用默认连接tovik"},
        startup_case{"unchanged_offline_factory_offline", k_saved_home, "Home", {}, {}, {k_factory_join}, {}, {3},
                     "Home", k_saved_home, 0, "在WiFi更改失败情况下使用默认连接tovik"}),
    [](const ::testing::TestParamInfo<startup_case> &info) { return std::string(info.param.name); });
// clang-format on

// A successful change with internet reboots without a report; the next start reports it.
TEST_F(WifiTest, AChangeThatTookIsReportedAfterTheReboot) {
    store_connection("Home.nmconnection", "[wifi]\nssid=Home\n[wifi-security]\npsk=homepw\n");
    set_active("Home");
    set_online("Home");
    set_online("New");
    cJSON *body = cJSON_Parse(R"({"wifi_ssid":"New","wifi_password":"newpw"})");
    wifi_change_recmqtt(body);
    cJSON_Delete(body);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(reboots(), 1);
    EXPECT_EQ(read_conf(), "SSID=Home\nPASSWORD=homepw\n");

    EXPECT_EQ(wifi_change_sendmqtt_init(), 0);
    EXPECT_EQ(reports(), (std::vector<int>{1}));
    EXPECT_FALSE(conf_exists());
}

// A refused password leaves the file; the next start, back on the old network, reports 2.
TEST_F(WifiTest, ARefusedPasswordIsSettledAtTheNextStart) {
    store_connection("Home.nmconnection", "[wifi]\nssid=Home\n[wifi-security]\npsk=homepw\n");
    set_active("Home");
    set_online("Home");
    set_join("New", k_nm_secrets, 4);
    cJSON *body = cJSON_Parse(R"({"wifi_ssid":"New","wifi_password":"wrong"})");
    wifi_change_recmqtt(body);
    cJSON_Delete(body);
    EXPECT_EQ(reports(), (std::vector<int>{6}));
    EXPECT_TRUE(conf_exists());

    EXPECT_EQ(wifi_change_sendmqtt_init(), 0);
    EXPECT_EQ(reports(), (std::vector<int>{6, 2}));
    EXPECT_FALSE(conf_exists());
}

} // namespace
