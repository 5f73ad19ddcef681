// Settings: built-in defaults, each variable, and values that are refused.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/settings/settings.h"

extern char **environ;

namespace {

// Clears every CAR_* variable for the test and puts the old environment back afterwards.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (char **e = environ; e && *e; e++) {
            const char *eq = strchr(*e, '=');
            if (eq && strncmp(*e, "CAR_", 4) == 0) saved_[std::string(*e, eq - *e)] = eq + 1;
        }
        for (const auto &kv : saved_) unsetenv(kv.first.c_str());
    }
    void TearDown() override {
        for (char **e = environ; e && *e;) {
            const char *eq = strchr(*e, '=');
            if (eq && strncmp(*e, "CAR_", 4) == 0) {
                unsetenv(std::string(*e, eq - *e).c_str());
                e = environ;
            } else {
                e++;
            }
        }
        for (const auto &kv : saved_) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        settings_load();
    }
    std::map<std::string, std::string> saved_;
};

TEST_F(SettingsTest, DefaultsWithoutAnyVariable) {
    settings_load();
    const car_settings &s = settings();
    EXPECT_EQ(s.install_dir, "/home/orangepi/car/master");
    EXPECT_EQ(s.broker_host, "localhost");
    EXPECT_EQ(s.broker_port, 1883);
    EXPECT_EQ(s.broker_user, "");
    EXPECT_EQ(s.broker_password, "");
    EXPECT_EQ(s.broker_cafile, "");
    EXPECT_FALSE(s.internet_check_host.empty());
    EXPECT_EQ(s.fallback_wifi_password, "");
    EXPECT_EQ(s.camera_page_variant, "domestic");
    EXPECT_FALSE(s.camera_page_base_domestic.empty());
    EXPECT_FALSE(s.camera_page_base_overseas.empty());
    EXPECT_FALSE(s.fetch_config_at_start);
    EXPECT_EQ(s.config_server_host, "");
    EXPECT_TRUE(s.voltage_alarm_enabled);
    EXPECT_EQ(s.thermal_file, "/sys/class/thermal/thermal_zone0/temp");
    EXPECT_EQ(s.nm_connections_dir, "/etc/NetworkManager/system-connections/");
    EXPECT_EQ(s.desktop_user, "orangepi");
    EXPECT_EQ(s.xauthority, "/home/orangepi/.Xauthority");
    EXPECT_EQ(s.test_time_scale, 1.0);
    EXPECT_FALSE(s.sim_bin_dirs.empty()) << "the simulated board finds its fakes by default";
    EXPECT_EQ(settings_install_path("Deviceld.txt"), "/home/orangepi/car/master/Deviceld.txt");
    EXPECT_EQ(settings_install_path("log/log.log"), "/home/orangepi/car/master/log/log.log");
}

struct setting_case {
    const char *variable;
    const char *value;
    std::function<bool(const car_settings &)> holds;
};

TEST_F(SettingsTest, EachVariableIsRead) {
    const setting_case cases[] = {
        {"CAR_INSTALL_DIR", "/srv/car", [](const car_settings &s) { return s.install_dir == "/srv/car"; }},
        {"CAR_INSTALL_DIR", "/srv/car//", [](const car_settings &s) { return s.install_dir == "/srv/car"; }},
        {"CAR_BROKER_HOST", "10.0.0.2", [](const car_settings &s) { return s.broker_host == "10.0.0.2"; }},
        {"CAR_BROKER_PORT", "8883", [](const car_settings &s) { return s.broker_port == 8883; }},
        {"CAR_BROKER_USER", "car", [](const car_settings &s) { return s.broker_user == "car"; }},
        {"CAR_BROKER_PASSWORD", "pw", [](const car_settings &s) { return s.broker_password == "pw"; }},
        {"CAR_BROKER_CAFILE", "/ca.pem", [](const car_settings &s) { return s.broker_cafile == "/ca.pem"; }},
        {"CAR_INTERNET_CHECK_HOST", "example.org",
         [](const car_settings &s) { return s.internet_check_host == "example.org"; }},
        {"CAR_FALLBACK_WIFI_PASSWORD", "w",
         [](const car_settings &s) { return s.fallback_wifi_password == "w"; }},
        {"CAR_CAMERA_PAGE_VARIANT", "overseas",
         [](const car_settings &s) { return s.camera_page_variant == "overseas"; }},
        {"CAR_CAMERA_PAGE_BASE_DOMESTIC", "https://d/",
         [](const car_settings &s) { return s.camera_page_base_domestic == "https://d/"; }},
        {"CAR_CAMERA_PAGE_BASE_OVERSEAS", "https://o/",
         [](const car_settings &s) { return s.camera_page_base_overseas == "https://o/"; }},
        {"CAR_FETCH_CONFIG_AT_START", "1", [](const car_settings &s) { return s.fetch_config_at_start; }},
        {"CAR_FETCH_CONFIG_AT_START", "on", [](const car_settings &s) { return s.fetch_config_at_start; }},
        {"CAR_FETCH_CONFIG_AT_START", "TRUE", [](const car_settings &s) { return s.fetch_config_at_start; }},
        {"CAR_CONFIG_SERVER_HOST", "cfg:8080",
         [](const car_settings &s) { return s.config_server_host == "cfg:8080"; }},
        {"CAR_VOLTAGE_ALARM_ENABLED", "off", [](const car_settings &s) { return !s.voltage_alarm_enabled; }},
        {"CAR_VOLTAGE_ALARM_ENABLED", "0", [](const car_settings &s) { return !s.voltage_alarm_enabled; }},
        {"CAR_THERMAL_FILE", "/t", [](const car_settings &s) { return s.thermal_file == "/t"; }},
        {"CAR_NM_CONNECTIONS_DIR", "/nm/",
         [](const car_settings &s) { return s.nm_connections_dir == "/nm/"; }},
        {"CAR_DESKTOP_USER", "pi", [](const car_settings &s) { return s.desktop_user == "pi"; }},
        {"CAR_XAUTHORITY", "/x", [](const car_settings &s) { return s.xauthority == "/x"; }},
        {"CAR_TEST_TIME_SCALE", "0.01", [](const car_settings &s) { return s.test_time_scale == 0.01; }},
        {"CAR_SIM_BIN_DIRS", "/a:/b", [](const car_settings &s) { return s.sim_bin_dirs == "/a:/b"; }},
    };
    for (const setting_case &c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        setenv(c.variable, c.value, 1);
        settings_load();
        EXPECT_TRUE(c.holds(settings()));
        unsetenv(c.variable);
    }
    setenv("CAR_INSTALL_DIR", "/srv/car", 1);
    settings_load();
    EXPECT_EQ(settings_install_path("zlog.conf"), "/srv/car/zlog.conf");
    setenv("CAR_INSTALL_DIR", "/", 1);
    settings_load();
    EXPECT_EQ(settings_install_path("zlog.conf"), "/zlog.conf");
}

TEST_F(SettingsTest, BadValuesKeepTheDefault) {
    const setting_case cases[] = {
        {"CAR_BROKER_PORT", "0", [](const car_settings &s) { return s.broker_port == 1883; }},
        {"CAR_BROKER_PORT", "65536", [](const car_settings &s) { return s.broker_port == 1883; }},
        {"CAR_BROKER_PORT", "18x3", [](const car_settings &s) { return s.broker_port == 1883; }},
        {"CAR_BROKER_PORT", "", [](const car_settings &s) { return s.broker_port == 1883; }},
        {"CAR_BROKER_PORT", "99999999999999999999",
         [](const car_settings &s) { return s.broker_port == 1883; }},
        {"CAR_FETCH_CONFIG_AT_START", "maybe",
         [](const car_settings &s) { return !s.fetch_config_at_start; }},
        {"CAR_VOLTAGE_ALARM_ENABLED", "2", [](const car_settings &s) { return s.voltage_alarm_enabled; }},
        {"CAR_TEST_TIME_SCALE", "-1", [](const car_settings &s) { return s.test_time_scale == 1.0; }},
        {"CAR_TEST_TIME_SCALE", "fast", [](const car_settings &s) { return s.test_time_scale == 1.0; }},
        {"CAR_TEST_TIME_SCALE", "nan", [](const car_settings &s) { return s.test_time_scale == 1.0; }},
        {"CAR_TEST_TIME_SCALE", "inf", [](const car_settings &s) { return s.test_time_scale == 1.0; }},
        {"CAR_TEST_TIME_SCALE", "0.5s", [](const car_settings &s) { return s.test_time_scale == 1.0; }},
        {"CAR_INSTALL_DIR", "",
         [](const car_settings &s) { return s.install_dir == "/home/orangepi/car/master"; }},
        {"CAR_LINK_LATE_MS", "99", [](const car_settings &s) { return s.link_late_ms == 800; }},
        {"CAR_LINK_LATE_MS", "800ms", [](const car_settings &s) { return s.link_late_ms == 800; }},
        {"CAR_LINK_PROBE_MS", "5001", [](const car_settings &s) { return s.link_probe_ms == 200; }},
        {"CAR_LINK_LOST_MS", "-5000", [](const car_settings &s) { return s.link_lost_ms == 5000; }},
        {"CAR_BROKER_CONNECT_TIMEOUT_MS", "99999999999999999999",
         [](const car_settings &s) { return s.broker_connect_timeout_ms == 4000; }},
    };
    for (const setting_case &c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        setenv(c.variable, c.value, 1);
        settings_load();
        EXPECT_TRUE(c.holds(settings()));
        unsetenv(c.variable);
    }
}

// The settings table of README.md: variable -> {default, meaning}, from the "## Settings"
// section's rows.
std::map<std::string, std::vector<std::string>> readme_settings(void) {
    std::ifstream in(CAR_SOURCE_DIR "/README.md");
    std::map<std::string, std::vector<std::string>> rows;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) inside = line == "## Settings";
        if (!inside || line.rfind("| `CAR_", 0) != 0) continue;
        // Cells between unescaped bars ("\|" stands inside a cell).
        std::vector<std::string> cells;
        std::string cell;
        for (size_t i = 1; i < line.size(); i++) {
            if (line[i] == '|' && line[i - 1] != '\\') {
                cells.push_back(cell.substr(1, cell.size() - 2));
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        if (cells.size() == 3) rows[cells[0].substr(1, cells[0].size() - 2)] = {cells[1], cells[2]};
    }
    return rows;
}

// README's settings table says what the settings table says: each row's variable, default and
// meaning. The only other rows are the variables the simulated board reads itself.
TEST(SettingsReadme, TableMatchesTheSettingsRows) {
    std::map<std::string, std::vector<std::string>> readme = readme_settings();
    ASSERT_FALSE(readme.empty()) << "no settings table in " CAR_SOURCE_DIR "/README.md";
    std::set<std::string> listed;
    for (const setting_row *row = g_setting_rows; row->variable; row++) {
        SCOPED_TRACE(row->variable);
        listed.insert(row->variable);
        auto it = readme.find(row->variable);
        ASSERT_NE(it, readme.end()) << "missing from README";
        std::string shown = row->shown_default ? row->shown_default
                            : *row->fallback   ? "`" + std::string(row->fallback) + "`"
                                               : "empty";
        EXPECT_EQ(it->second[0], shown);
        EXPECT_EQ(it->second[1], row->meaning);
    }
    const std::set<std::string> board_own = {"CAR_SIM_TRACE", "CAR_SIM_TRACE_I2C", "CAR_SIM_SENSORS",
                                             "CAR_SIM_FAIL_SETUP"};
    for (const auto &kv : readme) {
        if (!listed.count(kv.first)) {
            EXPECT_TRUE(board_own.count(kv.first)) << kv.first << " is in no row";
        }
    }
}

// Each row's default is a value its reader takes, and rows name distinct variables.
TEST(SettingsTable, DefaultsAreReadableAndVariablesUnique) {
    std::set<std::string> seen;
    size_t n = 0;
    for (const setting_row *row = g_setting_rows; row->variable; row++, n++) {
        SCOPED_TRACE(row->variable);
        car_settings s{};
        EXPECT_TRUE(row->read(s, row->fallback));
        EXPECT_TRUE(seen.insert(row->variable).second);
        EXPECT_NE(row->meaning, nullptr);
    }
    EXPECT_EQ(n, 26u);
}

} // namespace
