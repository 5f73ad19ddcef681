// The Wi-Fi change over the real broker: a 2004 request reaches the fake nmcli through the
// controller, the outcome comes back as 3004 on the device's own topic, and a change that took
// requests a reboot without reporting.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/harness_files.h"
#include "tests/support/controller_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_mqtt_client.h"

namespace {

const char k_device_id[] = "AB0101CDEFGH12";
const char k_home_password[] = "home-secret-9f2";
const char k_new_password[] = "new-secret-4c7";

std::string hex(const std::string &text) { return harness_hex(text); }

class WifiIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.start());
        ctl_.use_broker(broker_.host(), broker_.port(), broker_.user(), broker_.password());
        // On Home, which has internet and a stored connection.
        ASSERT_EQ(mkdir(ctl_.fake_dir().c_str(), 0700) == 0 || errno == EEXIST, true);
        std::string nm = ctl_.root() + "/nm";
        ASSERT_EQ(mkdir(nm.c_str(), 0700) == 0 || errno == EEXIST, true);
        std::ofstream(nm + "/Home.nmconnection")
            << "[wifi]\nssid=Home\n[wifi-security]\npsk=" << k_home_password << "\n";
        scenario("wifi-active", "Home");
        scenario("online-" + hex("Home"), "");
        ASSERT_TRUE(app_.connect(broker_.host(), broker_.port(), broker_.user(), broker_.password()));
        ASSERT_TRUE(app_.subscribe(k_device_id));
        ASSERT_TRUE(ctl_.start());
        ASSERT_TRUE(broker_.wait_log(std::string("app2dev/") + k_device_id, 20000));
        // The start-up check has begun once it tests the internet; a request now waits for it.
        ASSERT_TRUE(ctl_.wait_for_fake_call("ping", 1, 20000));
    }

    void scenario(const std::string &name, const std::string &text) {
        std::ofstream(ctl_.fake_dir() + "/" + name) << text;
    }

    void request_change(const std::string &ssid, const std::string &password) {
        EXPECT_TRUE(app_.publish(std::string("app2dev/") + k_device_id,
                                 R"({"head":{"message_type":2004},"body":{"wifi_ssid":")" + ssid +
                                     R"(","wifi_password":")" + password + R"("}})"));
    }

    bool log_mentions(const std::string &text) const { return !ctl_.log_lines_with(text).empty(); }

    test_broker broker_;
    controller_process ctl_;
    test_mqtt_client app_;
};

TEST_F(WifiIntegration, ARefusedPasswordIsReportedFromThePreviousNetwork) {
    scenario("connect-" + hex("New") + ".out",
             "Error: Connection activation failed: (7) Secrets were required, but not provided.");
    scenario("connect-" + hex("New") + ".rc", "4");
    size_t from = app_.message_count();
    request_change("New", k_new_password);

    test_mqtt_message report;
    ASSERT_TRUE(app_.wait_for(
        [](const test_mqtt_message &m) {
            return m.payload.find("\"message_type\":3004") != std::string::npos;
        },
        20000, from, &report));
    EXPECT_EQ(report.topic, k_device_id);
    EXPECT_EQ(report.payload,
              R"({"body":{"wifi_status":6,"wifi_ssid":"Home"},"head":{"message_type":3004}})");

    std::vector<fake_call> nmcli = ctl_.fake_calls("nmcli");
    std::vector<fake_call> joins;
    for (const fake_call &c : nmcli)
        if (c.size() > 3 && c[3] == "connect") joins.push_back(c);
    EXPECT_EQ(joins,
              (std::vector<fake_call>{{"nmcli", "dev", "wifi", "connect", "New", "password", k_new_password},
                                      {"nmcli", "dev", "wifi", "connect", "Home"}}));
    // The network left is saved for the next start, readable by its owner only.
    std::string conf = ctl_.install_path("device_wifi.conf");
    EXPECT_EQ(controller_process::read_text(conf),
              std::string("SSID=Home\nPASSWORD=") + k_home_password + "\n");
    struct stat st;
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(ctl_.fake_calls("reboot").empty());

    EXPECT_TRUE(ctl_.wait_for_log("正在连接 Wi-Fi：New"));
    EXPECT_TRUE(ctl_.wait_for_log("返回代码：-3"));
    EXPECT_FALSE(log_mentions(k_home_password));
    EXPECT_FALSE(log_mentions(k_new_password));
    EXPECT_EQ(ctl_.stdout_text().find(k_new_password), std::string::npos);
    EXPECT_EQ(ctl_.stderr_text().find(k_new_password), std::string::npos);
}

TEST_F(WifiIntegration, AChangeWithInternetRebootsWithoutAReport) {
    scenario("online-" + hex("New"), "");
    size_t from = app_.message_count();
    request_change("New", k_new_password);

    ASSERT_TRUE(ctl_.wait_for_fake_call("reboot", 1, 20000));
    std::vector<fake_call> forgotten;
    for (const fake_call &c : ctl_.fake_calls("nmcli"))
        if (c.size() > 2 && c[1] == "connection") forgotten.push_back(c);
    EXPECT_EQ(forgotten, (std::vector<fake_call>{{"nmcli", "connection", "delete", "id", "Home"}}));
    EXPECT_EQ(controller_process::read_text(ctl_.install_path("device_wifi.conf")),
              std::string("SSID=Home\nPASSWORD=") + k_home_password + "\n");
    for (size_t i = from; i < app_.messages().size(); i++)
        EXPECT_EQ(app_.messages()[i].payload.find("\"message_type\":3004"), std::string::npos);
    EXPECT_FALSE(log_mentions(k_new_password));
}

} // namespace
