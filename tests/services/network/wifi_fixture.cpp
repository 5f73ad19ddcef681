// The scenario behind every Wi-Fi test.
#include "tests/services/network/wifi_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <cjson/cJSON.h>

#include "modules/logger/mylog.h"
#include "modules/services/network/wifi.h"
#include "modules/settings/settings.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_publish_capture.h"
#include "tests/support/test_files.h"

const char k_nm_activated[] =
    "Device 'wlan0' successfully activated with 'c0ffee00-0000-4000-8000-00000000abcd'.";
const char k_nm_no_network[] = "Error: No network with SSID 'x' found.";
const char k_nm_secrets[] =
    "Error: Connection activation failed: (7) Secrets were required, but not provided.";
const char k_nm_bad_password[] = "Error: incorrect password for the network.";
const char k_nm_other[] = "Error: Connection activation failed: (5) IP configuration could not be reserved.";
const char k_factory_password[] = "factory pass";

std::string fake_hex(const std::string &text) { return harness_hex(text); }

void WifiTest::SetUp() {
    scratch_.reset(new harness_scratch_dir("car-wifi"));
    ASSERT_TRUE(scratch_->ok());
    dir_ = scratch_->path();
    scenario_ = dir_ + "/scenario";
    install_ = dir_ + "/install";
    nm_ = dir_ + "/connections";
    log_ = dir_ + "/calls";
    ASSERT_EQ(mkdir(scenario_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(install_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(nm_.c_str(), 0700), 0);

    bin_dirs_.reset(new harness_scoped_env("CAR_SIM_BIN_DIRS"));
    setenv("CAR_FAKE_DIR", scenario_.c_str(), 1);
    setenv("CAR_FAKE_LOG", log_.c_str(), 1);
    setenv("CAR_INSTALL_DIR", install_.c_str(), 1);
    setenv("CAR_NM_CONNECTIONS_DIR", nm_.c_str(), 1);
    setenv("CAR_TEST_TIME_SCALE", "0.001", 1);
    setenv("CAR_FALLBACK_WIFI_PASSWORD", k_factory_password, 1);
    setenv("CAR_INTERNET_CHECK_HOST", "check.example", 1);
    settings_load();

    memset(current_ssid, 0, sizeof current_ssid);
    memset(wifi_Last_ssid, 0, sizeof wifi_Last_ssid);
    memset(wifi_Last_password, 0, sizeof wifi_Last_password);
    publish_capture_clear();
}

void WifiTest::TearDown() {
    my_log_close();
    for (const char *name : {"CAR_FAKE_DIR", "CAR_FAKE_LOG", "CAR_INSTALL_DIR", "CAR_NM_CONNECTIONS_DIR",
                             "CAR_TEST_TIME_SCALE", "CAR_FALLBACK_WIFI_PASSWORD", "CAR_INTERNET_CHECK_HOST"})
        unsetenv(name);
    bin_dirs_.reset();
    settings_load();
    scratch_.reset();
}

void WifiTest::put(const std::string &name, const std::string &text) {
    test_write_file(scenario_ + "/" + name, text);
}

void WifiTest::set_active(const std::string &ssid) { put("wifi-active", ssid); }

void WifiTest::clear_active() { unlink((scenario_ + "/wifi-active").c_str()); }

void WifiTest::set_online(const std::string &ssid) { put("online-" + fake_hex(ssid), ""); }

void WifiTest::set_join(const std::string &ssid, const std::string &text, int rc) {
    put("connect-" + fake_hex(ssid) + ".out", text);
    put("connect-" + fake_hex(ssid) + ".rc", std::to_string(rc));
}

void WifiTest::store_connection(const std::string &relative, const std::string &text) {
    // Names may hold any byte but '/', so no shell is used to make the directories.
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
        std::string sub = nm_ + "/" + relative.substr(0, slash);
        ASSERT_TRUE(mkdir(sub.c_str(), 0700) == 0 || errno == EEXIST) << sub;
    }
    test_write_file(nm_ + "/" + relative, text);
}

void WifiTest::use_only_fakes(const std::vector<std::string> &names) {
    std::string bin = dir_ + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    std::string fakes = std::string(CAR_TEST_FAKES_DIR);
    ASSERT_EQ(symlink((fakes + "/fake-lib.sh").c_str(), (bin + "/fake-lib.sh").c_str()), 0);
    for (const std::string &name : names)
        ASSERT_EQ(symlink((fakes + "/" + name).c_str(), (bin + "/" + name).c_str()), 0);
    setenv("CAR_SIM_BIN_DIRS", bin.c_str(), 1);
    settings_load();
}

void WifiTest::start_log() { ASSERT_EQ(mylog_init(), 0); }

std::string WifiTest::log_text() const { return test_read_file(install_ + "/log/log.log"); }

std::vector<std::string> WifiTest::log_records() const {
    // A record reads "<date> <time> [LEVEL] message".
    std::vector<std::string> out;
    std::istringstream in(log_text());
    std::string line;
    while (std::getline(in, line)) {
        size_t open = line.find(" [");
        size_t close = open == std::string::npos ? open : line.find("] ", open);
        if (open == std::string::npos || close == std::string::npos || open < 10 || line[4] != '-') continue;
        std::string record = line.substr(open + 2, close - open - 2) + " " + line.substr(close + 2);
        if (record != "INFO 日志初始化成功") out.push_back(record);
    }
    return out;
}

std::string WifiTest::conf_path() const { return install_ + "/device_wifi.conf"; }

bool WifiTest::conf_exists() const { return access(conf_path().c_str(), F_OK) == 0; }

std::string WifiTest::read_conf() const { return test_read_file(conf_path()); }

void WifiTest::write_conf(const std::string &text) const { test_write_file(conf_path(), text); }

std::vector<fake_call> WifiTest::calls(const std::string &program) const {
    return fake_log_calls(log_, program);
}

std::vector<fake_call> WifiTest::all_calls() const { return fake_log_read(log_); }

std::vector<std::vector<std::string>> WifiTest::joins() const {
    std::vector<std::vector<std::string>> out;
    std::vector<fake_call> log = all_calls();
    for (size_t i = 0; i < log.size(); i++) {
        const fake_call &c = log[i];
        if (c.empty() || c[0] != "nmcli") continue;
        size_t at = c.size() > 1 && c[1] == "--ask" ? 2 : 1;
        if (c.size() < at + 4 || c[at] != "dev" || c[at + 1] != "wifi" || c[at + 2] != "connect") continue;
        out.emplace_back(c.begin() + (long)at + 3, c.end());
        // The password nmcli read at its prompt, recorded by the fake right after the call.
        if (at == 2 && i + 1 < log.size() && log[i + 1].size() == 2 && log[i + 1][0] == "nmcli-ask")
            out.back().push_back("<stdin> " + log[i + 1][1]);
    }
    return out;
}

std::vector<std::string> WifiTest::forgotten() const {
    std::vector<std::string> out;
    for (const fake_call &c : calls("nmcli"))
        if (c.size() == 5 && c[1] == "connection" && c[2] == "delete" && c[3] == "id") out.push_back(c[4]);
    return out;
}

int WifiTest::reboots() const { return (int)calls("reboot").size(); }

std::vector<int> WifiTest::reports() const {
    std::vector<int> out;
    for (const captured_publish &m : publish_capture_all()) {
        cJSON *root = cJSON_Parse(m.text.c_str());
        const cJSON *head = cJSON_GetObjectItemCaseSensitive(root, "head");
        const cJSON *type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
        const cJSON *body = cJSON_GetObjectItemCaseSensitive(root, "body");
        const cJSON *status = cJSON_GetObjectItemCaseSensitive(body, "wifi_status");
        if (cJSON_IsNumber(type) && type->valueint == 3004 && cJSON_IsNumber(status))
            out.push_back(status->valueint);
        cJSON_Delete(root);
    }
    return out;
}
