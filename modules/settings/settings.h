// Deployment settings, read once from the environment at start-up, and the tunable values
// that the remote configuration may overwrite.
#pragma once

#include <string>

struct car_settings {
    std::string install_dir;            // CAR_INSTALL_DIR
    std::string broker_host;            // CAR_BROKER_HOST
    int broker_port;                    // CAR_BROKER_PORT
    std::string broker_user;            // CAR_BROKER_USER (empty: no credentials)
    std::string broker_password;        // CAR_BROKER_PASSWORD (a secret: never logged)
    std::string broker_cafile;          // CAR_BROKER_CAFILE (set: TLS to the broker)
    std::string internet_check_host;    // CAR_INTERNET_CHECK_HOST
    std::string fallback_wifi_password; // CAR_FALLBACK_WIFI_PASSWORD (a secret)
    std::string camera_page_variant;    // CAR_CAMERA_PAGE_VARIANT: "domestic" or "overseas"
    std::string camera_page_base_domestic;
    std::string camera_page_base_overseas;
    bool fetch_config_at_start;         // CAR_FETCH_CONFIG_AT_START
    std::string config_server_host;     // CAR_CONFIG_SERVER_HOST
    bool voltage_alarm_enabled;         // CAR_VOLTAGE_ALARM_ENABLED
    std::string thermal_file;           // CAR_THERMAL_FILE
    std::string nm_connections_dir;     // CAR_NM_CONNECTIONS_DIR
    std::string desktop_user;           // CAR_DESKTOP_USER
    std::string xauthority;             // CAR_XAUTHORITY
    double test_time_scale;             // CAR_TEST_TIME_SCALE
    std::string sim_bin_dirs;           // CAR_SIM_BIN_DIRS (simulated board only)
};

// Reads every setting from the environment (again, for tests that change it).
void settings_load(void);
// The settings in force; settings_load runs on first use if nobody called it.
const car_settings &settings(void);
// install_dir joined with a file name inside it ("zlog.conf", "log/log.log", ...).
std::string settings_install_path(const char *name);

// Values with built-in defaults that the remote configuration may replace at start-up,
// before the background threads run.
extern double g_warn_voltage_value;   // volts
extern double g_err_voltage_value;    // volts
extern bool g_enable_buzzer_value;
extern double g_shot_speed_value;     // fraction 0 to 1
