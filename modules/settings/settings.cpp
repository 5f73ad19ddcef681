// Settings: every deployment setting is an environment variable with a built-in default.
#include "modules/settings/settings.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#ifndef CAR_SIM_BIN_DIRS_DEFAULT
#define CAR_SIM_BIN_DIRS_DEFAULT ""
#endif

double g_warn_voltage_value = 10.7;
double g_err_voltage_value = 9.7;
bool g_enable_buzzer_value = false;
double g_shot_speed_value = 0.5;

namespace {

// The readers of the table's rows, one per kind of value, each storing into the field it names.
template <std::string car_settings::*F>
bool read_text(car_settings &s, const char *v) {
    s.*F = v;
    return true;
}

// A directory: never empty (that would put every file at the root), no trailing slash.
template <std::string car_settings::*F>
bool read_dir(car_settings &s, const char *v) {
    std::string d = v;
    if (d.empty()) return false;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    s.*F = d;
    return true;
}

// 1, on, true, yes (any case) turn a switch on; 0, off, false, no turn it off.
template <bool car_settings::*F>
bool read_switch(car_settings &s, const char *v) {
    if (!strcasecmp(v, "1") || !strcasecmp(v, "on") || !strcasecmp(v, "true") || !strcasecmp(v, "yes")) {
        s.*F = true;
        return true;
    }
    if (!strcasecmp(v, "0") || !strcasecmp(v, "off") || !strcasecmp(v, "false") || !strcasecmp(v, "no")) {
        s.*F = false;
        return true;
    }
    return false;
}

template <int car_settings::*F>
bool read_port(car_settings &s, const char *v) {
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (!*v || *end != '\0' || n < 1 || n > 65535) return false;
    s.*F = (int)n;
    return true;
}

template <double car_settings::*F>
bool read_scale(car_settings &s, const char *v) {
    char *end = nullptr;
    double d = strtod(v, &end);
    if (!*v || *end != '\0' || !(d >= 0.0 && d <= 1000.0)) return false;
    s.*F = d;
    return true;
}

// A time in milliseconds within the bounds the row gives.
template <int car_settings::*F, long Min, long Max>
bool read_ms(car_settings &s, const char *v) {
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (!*v || *end != '\0' || n < Min || n > Max) return false;
    s.*F = (int)n;
    return true;
}

using S = car_settings;

} // namespace

// clang-format off
const setting_row g_setting_rows[] = {
    {"CAR_INSTALL_DIR",               "/home/orangepi/car/master",              read_dir<&S::install_dir>,                 "holds the ID file `Deviceld.txt`, `version.conf`, `zlog.conf`, `log/log.log`, `device_wifi.conf` and the ID backups in `deviceback/`", nullptr},
    {"CAR_BROKER_HOST",               "localhost",                              read_text<&S::broker_host>,                "MQTT broker host, or a list of brokers `host[:port],host[:port],...` tried in order (see Fleets and broker clusters); a bad list stops start-up with exit status 248", nullptr},
    {"CAR_BROKER_PORT",               "1883",                                   read_port<&S::broker_port>,                "MQTT broker port (of the hosts of `CAR_BROKER_HOST` that name none)", nullptr},
    {"CAR_BROKER_USER",               "",                                       read_text<&S::broker_user>,                "broker user; empty: no credentials are sent", nullptr},
    {"CAR_BROKER_PASSWORD",           "",                                       read_text<&S::broker_password>,            "broker password (never logged)", nullptr},
    {"CAR_BROKER_CAFILE",             "",                                       read_text<&S::broker_cafile>,              "CA certificate file of the broker; when set, the connection uses TLS; empty: plain TCP", nullptr},
    {"CAR_INTERNET_CHECK_HOST",       "www.baidu.com",                          read_text<&S::internet_check_host>,        "host pinged to tell whether the Wi-Fi reaches the internet", nullptr},
    {"CAR_FALLBACK_WIFI_PASSWORD",    "",                                       read_text<&S::fallback_wifi_password>,     "password of the fallback Wi-Fi used when a Wi-Fi change fails (never logged)", nullptr},
    {"CAR_CAMERA_PAGE_VARIANT",       "domestic",                               read_text<&S::camera_page_variant>,        "which camera page base to open: `domestic` or `overseas`", nullptr},
    {"CAR_CAMERA_PAGE_BASE_DOMESTIC", "https://camera.example.com",             read_text<&S::camera_page_base_domestic>,  "base address of the domestic camera page (an example address: set it per deployment)", nullptr},
    {"CAR_CAMERA_PAGE_BASE_OVERSEAS", "https://camera-overseas.example.com/",   read_text<&S::camera_page_base_overseas>,  "base address of the overseas camera page (an example address: set it per deployment)", nullptr},
    {"CAR_FETCH_CONFIG_AT_START",     "off",                                    read_switch<&S::fetch_config_at_start>,    "fetch the alarm and firing settings from the configuration server at start-up", nullptr},
    {"CAR_CONFIG_SERVER_HOST",        "",                                       read_text<&S::config_server_host>,         "configuration server for that fetch", nullptr},
    {"CAR_VOLTAGE_ALARM_ENABLED",     "on",                                     read_switch<&S::voltage_alarm_enabled>,    "the low-voltage alarm", nullptr},
    {"CAR_THERMAL_FILE",              "/sys/class/thermal/thermal_zone0/temp",  read_text<&S::thermal_file>,               "CPU temperature file", nullptr},
    {"CAR_NM_CONNECTIONS_DIR",        "/etc/NetworkManager/system-connections/", read_text<&S::nm_connections_dir>,        "NetworkManager's stored connections", nullptr},
    {"CAR_DESKTOP_USER",              "orangepi",                               read_text<&S::desktop_user>,               "desktop user whose X session shows the camera page", nullptr},
    {"CAR_XAUTHORITY",                "/home/orangepi/.Xauthority",             read_text<&S::xauthority>,                 "that user's X authority file", nullptr},
    {"CAR_TEST_TIME_SCALE",           "1",                                      read_scale<&S::test_time_scale>,           "multiplies the long fixed waits (the 10 s start-up pause, the Wi-Fi and start-up waits) but never the 100/45/5/200 ms periods; for tests and the simulator, leave at 1 on a vehicle", nullptr},
    {"CAR_RUN_DIR",                   "/run/car-controller",                    read_dir<&S::run_dir>,                     "holds `model`, the record of the model start-up set up, which the rest program `car-rest` puts at rest (the unit's runtime directory)", nullptr},
    {"CAR_VERIFY_ANSWER_FROM_APP",    "off",                                    read_switch<&S::verify_answer_from_app>,   "also take the verification answer 2006 on `app2dev/<ID>`, for a server that answers there; off: only on `ser2dev/<ID>`, which apps cannot write (see Trust model)", nullptr},
    {"CAR_SIM_BIN_DIRS",              CAR_SIM_BIN_DIRS_DEFAULT,                 read_text<&S::sim_bin_dirs>,               "simulated board only: colon-separated directories where child programs are looked up (the only ones)", "the source tree's `tests/fakes`"},
    {"CAR_BROKER_CONNECT_TIMEOUT_MS", "4000",                                   read_ms<&S::broker_connect_timeout_ms, 500, 60000>, "longest a connect attempt may take (the host name's lookup, TCP, TLS and the broker's answer) before it counts as failed; a connect into a network that drops everything, or behind a DNS server that never answers, ends after this (500 to 60000)", nullptr},
    {"CAR_LINK_PROBE_MS",             "200",                                    read_ms<&S::link_probe_ms, 20, 5000>,        "period of the probes the broker answers in line with the commands it sends (an unsubscribe of a topic never subscribed; 20 to 5000)", nullptr},
    {"CAR_LINK_LATE_MS",              "800",                                    read_ms<&S::link_late_ms, 100, 60000>,       "a drive or pin command is dropped when the broker's newest answer ahead of it is to a probe sent longer ago than this: it may have waited that long on a link that was cut (see The link to the broker; 100 to 60000; at least twice `CAR_LINK_PROBE_MS` is used)", nullptr},
    {"CAR_LINK_LOST_MS",              "5000",                                   read_ms<&S::link_lost_ms, 1000, 600000>,     "a probe unanswered for this long means the broker is lost: the connection is given up and the next one begins (1000 to 600000)", nullptr},
    {nullptr,                         nullptr,                                  nullptr,                                   nullptr, nullptr},
};
// clang-format on

static car_settings s_settings;
static std::once_flag s_loaded;

// A variable that is unset, or whose value its row does not read, leaves the default. An empty
// value counts as unset, except for texts, where empty is a value.
static void load_locked(void) {
    for (const setting_row *row = g_setting_rows; row->variable; row++) {
        const char *v = getenv(row->variable);
        if (!v || !row->read(s_settings, v)) row->read(s_settings, row->fallback);
    }
}

void settings_load(void) {
    // Marks the lazy load as done, so that settings() never overwrites what this loads.
    std::call_once(s_loaded, [] {});
    load_locked();
}

const car_settings &settings(void) {
    std::call_once(s_loaded, load_locked);
    return s_settings;
}

std::string settings_install_path(const char *name) {
    const std::string &dir = settings().install_dir;
    if (dir == "/") return "/" + std::string(name);
    return dir + "/" + name;
}
