// Settings: built-in defaults, each variable, and values that are refused.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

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
        for (const auto &kv : saved_)
            unsetenv(kv.first.c_str());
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
        for (const auto &kv : saved_)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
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
    };
    for (const setting_case &c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        setenv(c.variable, c.value, 1);
        settings_load();
        EXPECT_TRUE(c.holds(settings()));
        unsetenv(c.variable);
    }
}

} // namespace
