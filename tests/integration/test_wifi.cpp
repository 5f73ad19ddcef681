// The Wi-Fi change over the real broker: a 2004 request reaches the fake nmcli through the
// controller, the outcome comes back as 3004 on the device's own topic, and a change that took
// requests a reboot without reporting.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness_files.h"
#include "tests/support/vehicle_test.h"

namespace {

const char k_home_password[] = "home-secret-9f2";
const char k_new_password[] = "new-secret-4c7";

std::string hex(const std::string &text) { return harness_hex(text); }

// In a sanitizer build a report from the controller (the Wi-Fi worker beside the session
// thread) fails the test that provoked it (VehicleTest's TearDown).
class WifiIntegration : public VehicleTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(connect_app(true));
        // On Home, which has internet and a stored connection.
        std::string nm = ctl_.root() + "/nm";
        ASSERT_TRUE(harness_make_dirs(nm));
        ASSERT_TRUE(harness_write_file(nm + "/Home.nmconnection",
                                       std::string("[wifi]\nssid=Home\n[wifi-security]\npsk=") +
                                           k_home_password + "\n"));
        scenario("wifi-active", "Home");
        scenario("online-" + hex("Home"), "");
        ASSERT_NO_FATAL_FAILURE(start_vehicle());
        // The start-up check has begun once it tests the internet; a request now waits for it.
        ASSERT_TRUE(ctl_.wait_for_fake_call("ping", 1, 20000));
    }

    void request_change(const std::string &ssid, const std::string &password) {
        EXPECT_TRUE(send(R"({"head":{"message_type":2004},"body":{"wifi_ssid":")" + ssid +
                         R"(","wifi_password":")" + password + R"("}})"));
    }

    bool log_mentions(const std::string &text) const { return !ctl_.log_lines_with(text).empty(); }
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
    EXPECT_EQ(report.topic, k_vehicle_id);
    EXPECT_EQ(report.payload,
              R"({"body":{"wifi_status":6,"wifi_ssid":"Home"},"head":{"message_type":3004}})");

    std::vector<fake_call> nmcli = ctl_.fake_calls("nmcli");
    std::vector<fake_call> joins;
    for (const fake_call &c : nmcli)
        if ((c.size() > 3 && c[3] == "connect") || (c.size() > 4 && c[4] == "connect")) joins.push_back(c);
    EXPECT_EQ(joins, (std::vector<fake_call>{{"nmcli", "--ask", "dev", "wifi", "connect", "New"},
                                             {"nmcli", "dev", "wifi", "connect", "Home"}}));
    // The password reached nmcli at its prompt, through the pipe.
    EXPECT_EQ(ctl_.fake_calls("nmcli-ask"), (std::vector<fake_call>{{"nmcli-ask", k_new_password}}));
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

// A change whose NetworkManager takes long runs beside the commands: drive commands sent
// meanwhile reach the board, in order, and heartbeats keep coming, all before the change ends.
TEST_F(WifiIntegration, DriveCommandsAndHeartbeatsGoOnWhileAChangeWaits) {
    scenario("online-" + hex("New"), "");
    scenario("nmcli.hold", "");
    size_t nmcli_before = ctl_.fake_calls("nmcli").size();
    request_change("New", k_new_password);
    // The change has saved the network it leaves and now waits for NetworkManager.
    ASSERT_TRUE(ctl_.wait_for_fake_call("iwgetid", 1, 20000));
    ASSERT_TRUE(ctl_.wait_for_fake_call("nmcli", nmcli_before + 1, 20000));

    auto heartbeats = [&] {
        size_t n = 0;
        for (const test_mqtt_message &m : app_.messages())
            if (m.payload.find("\"message_type\":1}") != std::string::npos) n++;
        return n;
    };
    size_t beats = heartbeats();
    expect_drive_series_reaches_board();
    EXPECT_TRUE(controller_process::wait_until([&] { return heartbeats() >= beats + 2; }, 20000))
        << "no heartbeat while the change waits";
    // All of that while the change still waited: its join has not been made.
    for (const fake_call &c : ctl_.fake_calls("nmcli")) EXPECT_FALSE(c.size() > 3 && c[3] == "connect");

    unlink((ctl_.fake_dir() + "/nmcli.hold").c_str());
    EXPECT_TRUE(ctl_.wait_for_fake_call("reboot", 1, 30000));
}

// While nmcli joins (it hangs here, until the controller is stopped), no process's command
// line shows the password: every local user can read /proc/PID/cmdline.
TEST_F(WifiIntegration, ThePasswordIsOnNoCommandLine) {
    scenario("nmcli---ask.hang", "");
    scenario("nmcli-dev.hang", "");
    request_change("New", k_new_password);
    ASSERT_TRUE(controller_process::wait_until([&] {
        for (const fake_call &c : ctl_.fake_calls("nmcli"))
            if ((c.size() > 3 && c[3] == "connect") || (c.size() > 4 && c[4] == "connect")) return true;
        return false;
    }));
    size_t joining = 0;
    std::vector<std::string> pids;
    if (DIR *proc = opendir("/proc")) {
        while (struct dirent *e = readdir(proc))
            if (std::string(e->d_name).find_first_not_of("0123456789") == std::string::npos)
                pids.push_back(e->d_name);
        closedir(proc);
    }
    for (const std::string &pid : pids) {
        std::string cmdline = harness_read_file("/proc/" + pid + "/cmdline");
        if (cmdline.find("nmcli") != std::string::npos && cmdline.find("connect") != std::string::npos)
            joining++;
        EXPECT_EQ(cmdline.find(k_new_password), std::string::npos)
            << "/proc/" << pid << "/cmdline: " << cmdline;
    }
    EXPECT_GE(joining, 1u);
}

} // namespace
