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

static car_settings s_settings;
static std::once_flag s_loaded;

static std::string env_text(const char *name, const char *fallback) {
    const char *v = getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

// 1, on, true (any case) turn a switch on; 0, off, false turn it off; anything else keeps the default.
static bool env_switch(const char *name, bool fallback) {
    const char *v = getenv(name);
    if (!v || !*v) return fallback;
    if (!strcasecmp(v, "1") || !strcasecmp(v, "on") || !strcasecmp(v, "true") || !strcasecmp(v, "yes")) return true;
    if (!strcasecmp(v, "0") || !strcasecmp(v, "off") || !strcasecmp(v, "false") || !strcasecmp(v, "no")) return false;
    return fallback;
}

static long env_long(const char *name, long fallback, long lo, long hi) {
    const char *v = getenv(name);
    if (!v || !*v) return fallback;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (*end != '\0' || n < lo || n > hi) return fallback;
    return n;
}

static double env_double(const char *name, double fallback, double lo, double hi) {
    const char *v = getenv(name);
    if (!v || !*v) return fallback;
    char *end = nullptr;
    double d = strtod(v, &end);
    if (*end != '\0' || !(d >= lo && d <= hi)) return fallback;
    return d;
}

static void load_locked(void) {
    car_settings &s = s_settings;
    // An empty directory would put every file at the root of the file system.
    s.install_dir = env_text("CAR_INSTALL_DIR", "");
    if (s.install_dir.empty()) s.install_dir = "/home/orangepi/car/master";
    while (s.install_dir.size() > 1 && s.install_dir.back() == '/') s.install_dir.pop_back();
    s.broker_host = env_text("CAR_BROKER_HOST", "localhost");
    s.broker_port = (int)env_long("CAR_BROKER_PORT", 1883, 1, 65535);
    s.broker_user = env_text("CAR_BROKER_USER", "");
    s.broker_password = env_text("CAR_BROKER_PASSWORD", "");
    s.broker_cafile = env_text("CAR_BROKER_CAFILE", "");
    s.internet_check_host = env_text("CAR_INTERNET_CHECK_HOST", "www.baidu.com");
    s.fallback_wifi_password = env_text("CAR_FALLBACK_WIFI_PASSWORD", "");
    s.camera_page_variant = env_text("CAR_CAMERA_PAGE_VARIANT", "domestic");
    s.camera_page_base_domestic = env_text("CAR_CAMERA_PAGE_BASE_DOMESTIC", "https://camera.example.com");
    s.camera_page_base_overseas = env_text("CAR_CAMERA_PAGE_BASE_OVERSEAS", "https://camera-overseas.example.com/");
    s.fetch_config_at_start = env_switch("CAR_FETCH_CONFIG_AT_START", false);
    s.config_server_host = env_text("CAR_CONFIG_SERVER_HOST", "");
    s.voltage_alarm_enabled = env_switch("CAR_VOLTAGE_ALARM_ENABLED", true);
    s.thermal_file = env_text("CAR_THERMAL_FILE", "/sys/class/thermal/thermal_zone0/temp");
    s.nm_connections_dir = env_text("CAR_NM_CONNECTIONS_DIR", "/etc/NetworkManager/system-connections/");
    s.desktop_user = env_text("CAR_DESKTOP_USER", "orangepi");
    s.xauthority = env_text("CAR_XAUTHORITY", "/home/orangepi/.Xauthority");
    s.test_time_scale = env_double("CAR_TEST_TIME_SCALE", 1.0, 0.0, 1000.0);
    s.sim_bin_dirs = env_text("CAR_SIM_BIN_DIRS", CAR_SIM_BIN_DIRS_DEFAULT);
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
