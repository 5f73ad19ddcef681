// Deployment settings, read once from the environment at start-up, and the tunable values
// that the remote configuration may overwrite.
#pragma once

#include <string>

// The settings in force. Each field is one row of the settings table in settings.cpp, which
// names its variable, default and meaning.
struct car_settings {
    std::string install_dir;
    std::string broker_host;
    int broker_port;
    std::string broker_user;     // empty: no credentials are sent
    std::string broker_password; // a secret: never logged
    std::string broker_cafile;   // set: TLS to the broker
    std::string internet_check_host;
    std::string fallback_wifi_password; // a secret: never logged
    std::string camera_page_variant;    // "domestic" or "overseas"
    std::string camera_page_base_domestic;
    std::string camera_page_base_overseas;
    bool fetch_config_at_start;
    std::string config_server_host;
    bool voltage_alarm_enabled;
    std::string thermal_file;
    std::string nm_connections_dir;
    std::string desktop_user;
    std::string xauthority;
    double test_time_scale;
    std::string sim_bin_dirs;    // simulated board only
    std::string run_dir;         // the record of the model set up, for the rest program
    bool verify_answer_from_app; // also take the server's verification answer on the app's topic
    // The link to the broker (milliseconds): the longest a connect attempt may take, the period
    // of the probes the broker answers in line with the commands, the age past which a drive or
    // pin command counts as heard too late, the silence after which the connection is given up.
    int broker_connect_timeout_ms;
    int link_probe_ms;
    int link_late_ms;
    int link_lost_ms;
};

// One row of the settings table: the variable, its built-in default (read as a value from the
// environment would be), how a value is read into its field, and what it means.
struct setting_row {
    const char *variable;
    const char *fallback;
    // Stores text in its field; false when the text is not a value of this setting.
    bool (*read)(car_settings &s, const char *text);
    const char *meaning;
    const char *shown_default; // how the documentation shows the default; null: derived from fallback
};
// Ended by the row whose variable is null.
extern const setting_row g_setting_rows[];

// Reads every setting from the environment (again, for tests that change it).
void settings_load(void);
// The settings in force; settings_load runs on first use if nobody called it.
const car_settings &settings(void);
// install_dir joined with a file name inside it ("zlog.conf", "log/log.log", ...).
std::string settings_install_path(const char *name);

// Values with built-in defaults that the remote configuration may replace at start-up,
// before the background threads run.
extern double g_warn_voltage_value; // volts
extern double g_err_voltage_value;  // volts
extern bool g_enable_buzzer_value;
extern double g_shot_speed_value; // fraction 0 to 1
