// The change request 2004: each outcome's actions, status report, saved file and reboots,
// requests that are ignored, and the Wi-Fi lock shared with the start-up check.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "modules/identity/device.h"
#include "modules/services/network/network.h"
#include "modules/services/network/wifi.h"
#include "modules/settings/settings.h"
#include "tests/harness/harness_poll.h"
#include "tests/harness/harness_publish_capture.h"
#include "tests/services/network/wifi_fixture.h"

namespace {

using strings = std::vector<std::string>;
using join_list = std::vector<strings>;

void handle_request(const std::string &body_text) {
    cJSON *body = cJSON_Parse(body_text.c_str());
    ASSERT_NE(body, nullptr) << body_text;
    wifi_change_recmqtt(body);
    cJSON_Delete(body);
}

// The wifi_ssid of the last 3004 published.
std::string last_reported_ssid() {
    std::vector<captured_publish> sent = publish_capture_all();
    if (sent.empty()) return "<none>";
    cJSON *root = cJSON_Parse(sent.back().text.c_str());
    const cJSON *ssid =
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "body"), "wifi_ssid");
    std::string out = cJSON_IsString(ssid) ? ssid->valuestring : "<missing>";
    cJSON_Delete(root);
    return out;
}

class ChangeTest : public WifiTest {
  protected:
    void SetUp() override {
        WifiTest::SetUp();
        set_active("Home");
        set_online("Home");
        store_connection("Home.nmconnection", "[wifi]\nssid=Home\n[wifi-security]\npsk=homepw\n");
    }
};

struct change_case {
    const char *name;
    std::string body;
    // Outcome of the requested join, of the re-join of Home, of the factory join ("" = success).
    const char *join;
    const char *rejoin;
    const char *factory;
    bool requested_online;
    bool factory_online;
    // Expectations.
    join_list joins;
    strings forgotten;
    std::vector<int> reports;
    const char *reported_ssid; // null: nothing reported
    int reboots;
    bool file_kept;
};

class ChangeRequestTest : public ChangeTest, public ::testing::WithParamInterface<change_case> {};

TEST_P(ChangeRequestTest, RunsTheStepsOfItsOutcome) {
    const change_case &c = GetParam();
    const std::string requested = c.body.find("\"tovik\"") != std::string::npos ? "tovik" : "New";
    if (*c.join) set_join(requested, c.join, 4);
    if (*c.rejoin) set_join("Home", c.rejoin, 4);
    if (*c.factory) set_join("tovik", c.factory, 4);
    if (c.requested_online) set_online(requested);
    if (c.factory_online) set_online("tovik");

    handle_request(c.body);

    EXPECT_EQ(joins(), c.joins);
    EXPECT_EQ(forgotten(), c.forgotten);
    EXPECT_EQ(reports(), c.reports);
    if (c.reported_ssid) {
        EXPECT_EQ(last_reported_ssid(), c.reported_ssid);
    }
    EXPECT_EQ(reboots(), c.reboots);
    EXPECT_EQ(conf_exists(), c.file_kept);
    if (c.file_kept) {
        EXPECT_EQ(read_conf(), "SSID=Home\nPASSWORD=homepw\n");
    }
}

const strings k_new_join{"New", "<stdin> newpw"};
const strings k_factory_join{"tovik", std::string("<stdin> ") + k_factory_password};
const char k_new_body[] = R"({"wifi_ssid":"New","wifi_password":"newpw"})";
const char k_factory_body[] = R"({"wifi_ssid":"tovik","wifi_password":"factory pass","wifi_status":0})";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ChangeRequestTest,
    ::testing::Values(
        change_case{"joined_with_internet_reboots_silently", R"({"wifi_ssid":"New","wifi_password":"newpw","wifi_status":3})",
                    "", "", "", true, false, {k_new_join}, {"Home"}, {}, nullptr, 1, true},
        change_case{"joined_without_internet_moves_to_factory_8", k_new_body, "", "", "", false, true,
                    {k_new_join, k_factory_join}, {"New"}, {8}, "tovik", 0, false},
        change_case{"joined_without_internet_factory_absent_8", k_new_body, "", "", k_nm_no_network, false, false,
                    {k_new_join, k_factory_join, {"New"}}, {}, {8}, "New", 0, false},
        change_case{"no_such_network_5", k_new_body, k_nm_no_network, "", "", false, false, {k_new_join, {"Home"}},
                    {}, {5}, "Home", 0, true},
        change_case{"secrets_required_6", k_new_body, k_nm_secrets, "", "", false, false, {k_new_join, {"Home"}}, {},
                    {6}, "Home", 0, true},
        change_case{"incorrect_password_6", k_new_body, k_nm_bad_password, "", "", false, false,
                    {k_new_join, {"Home"}}, {}, {6}, "Home", 0, true},
        change_case{"other_failure_7_reboots", k_new_body, k_nm_other, "", "", false, false, {k_new_join, {"Home"}},
                    {}, {7}, "Home", 1, true},
        change_case{"fallback_failed_7_reboots", k_new_body, k_nm_other, k_nm_no_network, "", false, false,
                    {k_new_join, {"Home"}}, {}, {7}, "Home", 1, true},
        // The factory network: the previous network is forgotten, the file deleted and a
        // reboot requested whatever the join gave; the steps after the request still run.
        change_case{"factory_joined_with_internet", k_factory_body, "", "", "", true, true, {k_factory_join},
                    {"Home", "Home"}, {}, nullptr, 2, false},
        change_case{"factory_refused_6", k_factory_body, k_nm_secrets, "", "", false, false,
                    {k_factory_join, {"Home"}}, {"Home"}, {6}, "Home", 1, false},
        change_case{"factory_other_failure_7", k_factory_body, k_nm_other, "", "", false, false,
                    {k_factory_join, {"Home"}}, {"Home"}, {7}, "Home", 2, false}),
    [](const ::testing::TestParamInfo<change_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ChangeTest, ReportIsCompactOnTheDeviceTopic) {
    set_join("New", k_nm_no_network, 10);
    handle_request(k_new_body);
    std::vector<captured_publish> sent = publish_capture_all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, mqtt_topic_pure_number());
    EXPECT_EQ(sent[0].text, R"({"body":{"wifi_status":5,"wifi_ssid":"Home"},"head":{"message_type":3004}})");
}

TEST_F(ChangeTest, AJoinThatCannotStartIsStatus4) {
    use_only_fakes({"iwgetid", "ping", "sudo", "reboot"});
    handle_request(k_new_body);
    EXPECT_EQ(reports(), (std::vector<int>{4}));
    EXPECT_EQ(reboots(), 0);
    EXPECT_TRUE(conf_exists());
}

class IgnoredRequestTest : public ChangeTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(IgnoredRequestTest, ChangesAndSendsNothing) {
    handle_request(GetParam());
    EXPECT_TRUE(all_calls().empty());
    EXPECT_TRUE(publish_capture_all().empty());
    EXPECT_FALSE(conf_exists());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bodies, IgnoredRequestTest,
                         ::testing::Values(R"({"wifi_ssid":"New"})", R"({"wifi_password":"pw"})",
                                           R"({"wifi_ssid":5,"wifi_password":"pw"})",
                                           R"({"wifi_ssid":"New","wifi_password":null})",
                                           R"({"wifi_ssid":["New"],"wifi_password":"pw"})", "{}", "[]"));
// clang-format on

TEST_F(ChangeTest, ARequestWaitsForARunningStartUpCheck) {
    // A pending change back from the factory network: the check joins Home, then waits.
    setenv("CAR_TEST_TIME_SCALE", "0.05", 1);
    settings_load();
    write_conf("SSID=Home\nPASSWORD=homepw\n");
    set_active("tovik");
    std::thread check([] { EXPECT_EQ(wifi_change_sendmqtt_init(), 0); });
    // Wait (generously) until the check has joined Home.
    harness_wait_until([&] { return !joins().empty(); }, 10000, 10);
    ASSERT_FALSE(joins().empty());
    set_join("New", k_nm_no_network, 10);
    std::thread request([] { handle_request(k_new_body); });
    check.join();
    request.join();

    // The check ran whole (back on Home, the factory connection forgotten) before the
    // request's first call (its iwgetid), and the request then failed back to Home.
    EXPECT_EQ(forgotten(), strings{"tovik"});
    EXPECT_EQ(joins(), (join_list{{"Home", "<stdin> homepw"}, k_new_join, {"Home"}}));
    std::vector<fake_call> all = all_calls();
    size_t first_iwgetid = all.size(), last_check_call = all.size();
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i][0] == "iwgetid" && first_iwgetid == all.size()) first_iwgetid = i;
        if (all[i] == fake_call{"nmcli", "connection", "delete", "id", "tovik"}) last_check_call = i;
    }
    ASSERT_LT(first_iwgetid, all.size());
    ASSERT_LT(last_check_call, all.size());
    EXPECT_GT(first_iwgetid, last_check_call);
    EXPECT_EQ(reports(), (std::vector<int>{5}));
    EXPECT_EQ(read_conf(), "SSID=Home\nPASSWORD=homepw\n");
}

} // namespace
