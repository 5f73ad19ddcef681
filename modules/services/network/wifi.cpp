// Wi-Fi primitives over NetworkManager's nmcli, iwgetid and ping: the active network, the
// scan report 3003, joins with fall-back, and the file device_wifi.conf.
#include "modules/services/network/wifi.h"
#include "modules/runtime/owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/logger/text_cut.h"
#include "modules/publish/mqtt_publish.h"
#include "modules/runtime/json_owner.h"
#include "modules/runtime/proc.h"
#include "modules/runtime/sys.h"
#include "modules/services/network/network.h"
#include "modules/settings/settings.h"

std::mutex g_wifi_mutex;
char current_ssid[128];
char wifi_Last_ssid[128];
char wifi_Last_password[128];
const char k_factory_ssid[] = "tovik";

namespace {

constexpr int k_scan_max = 100;
constexpr size_t k_join_output_max = 511;
constexpr int k_walk_depth_max = 16;
const char k_conf_name[] = "device_wifi.conf";
const char k_cannot_scan[] = "{\"error\": \"无法执行扫描命令\"}";

// A listing may wait for a fresh scan of the air, which takes a few seconds.
const proc_job k_nmcli_list = {30000, false};
// A join waits for the activation, which nmcli itself gives up on after 90 s.
const proc_job k_nmcli_join = {100000, false};
// Forgetting a stored connection is a local question to NetworkManager, answered at once.
const proc_job k_nmcli_delete = {30000, false};
// iwgetid asks the driver for the associated network.
const proc_job k_local_query = {10000, false};
// One echo with a one-second wait, after a name look-up that may take the resolver's 5 s.
const proc_job k_ping = {10000, false};

// Copies at most size - 1 bytes, cut on a character boundary, and terminates; the rest of the
// buffer is cleared.
void copy_text(char *dst, size_t size, const char *src) { utf8_copy_cut(dst, size, src); }

// Takes the next line of text as a reading of at most max bytes would (through its line
// feed, or at most max bytes of a longer line). False at the end of the text.
bool next_line(const std::string &text, size_t *pos, size_t max, std::string *line) {
    if (*pos >= text.size()) return false;
    size_t end = text.find('\n', *pos);
    size_t len = (end == std::string::npos ? text.size() : end + 1) - *pos;
    if (len > max) {
        // A character is not split between two readings (a zero byte ends the text there).
        size_t cut = utf8_cut_length(text.c_str() + *pos, max);
        len = cut > 0 ? cut : max;
    }
    line->assign(text, *pos, len);
    *pos += len;
    return true;
}

// nmcli's terse output separates fields with ':' and escapes ':' and '\' inside values with a
// backslash. Splits at the first unescaped ':' and unescapes both parts; the second part ends at
// the line feed. False when there is no separator.
bool split_terse(const std::string &line, std::string *first, std::string *rest) {
    first->clear();
    rest->clear();
    std::string *cur = first;
    bool split = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
            *cur += line[++i];
        } else if (c == ':' && !split) {
            split = true;
            cur = rest;
        } else if (c == '\n' && split) {
            break;
        } else {
            *cur += c;
        }
    }
    return split;
}

// The captured output of a join, with every occurrence of the password masked for the log.
std::string without_secret(std::string text, const char *secret) {
    if (!secret || !*secret) return text;
    size_t n = strlen(secret);
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, n, "***");
    return text;
}

// Runs nmcli with an argument vector (and input on its standard input when given), keeping up
// to 511 bytes of standard output and error. Returns false when it cannot be started.
bool run_nmcli(const std::vector<std::string> &argv, std::string *output,
               const std::string *input = nullptr) {
    return proc_run_input(argv, k_nmcli_join, input, output, true, k_join_output_max) >= 0;
}

std::string conf_path(void) { return settings_install_path(k_conf_name); }

std::string join_path(const std::string &dir, const char *name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// A key file value as NetworkManager stores it, with the key file escapes undone.
std::string key_value(const char *text) {
    std::string out;
    for (const char *p = text; *p && *p != '\n'; p++) {
        if (*p != '\\' || !p[1]) {
            out += *p;
            continue;
        }
        switch (*++p) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += *p; break;
        }
    }
    return out;
}

// Looks through one stored connection file: when its "ssid=" key is exactly the SSID, copies
// the value after its first "psk=" line into out. Another network's name that merely contains
// this one ("Home-5G" for "Home") is another network.
bool psk_in_file(const std::string &path, const char *ssid, char *out, size_t size) {
    core_file f(fopen(path.c_str(), "re"));
    if (!f) return false;
    char *line = nullptr;
    size_t cap = 0;
    bool named = false, has_psk = false;
    std::string psk;
    ssize_t n;
    while ((n = getline(&line, &cap, f.get())) >= 0) {
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        if (strncmp(line, "ssid=", 5) == 0 && key_value(line + 5) == ssid) named = true;
        if (!has_psk && strncmp(line, "psk=", 4) == 0) {
            psk = key_value(line + 4);
            has_psk = true;
        }
    }
    if (line) memset(line, 0, cap);
    free(line);
    bool found = named && has_psk;
    if (found) copy_text(out, size, psk.c_str());
    std::fill(psk.begin(), psk.end(), '\0');
    return found;
}

// Walks the stored connections below dir in name order, depth first, without following links.
// Returns 1 when a password was found, 0 when none matched, -1 when dir cannot be read.
int psk_in_dir(const std::string &dir, const char *ssid, char *out, size_t size, int depth) {
    struct dirent **names = nullptr;
    int count = scandir(dir.c_str(), &names, nullptr, alphasort);
    if (count < 0) return -1;
    int result = 0;
    for (int i = 0; i < count; i++) {
        const char *name = names[i]->d_name;
        if (result == 0 && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            std::string path = join_path(dir, name);
            struct stat st;
            if (lstat(path.c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode) && depth < k_walk_depth_max) {
                    if (psk_in_dir(path, ssid, out, size, depth + 1) == 1) result = 1;
                } else if (S_ISREG(st.st_mode) && psk_in_file(path, ssid, out, size)) {
                    result = 1;
                }
            }
        }
        free(names[i]);
    }
    free(names);
    return result;
}
} // namespace

void get_current_wifi(void) {
    std::string out;
    if (proc_shell_output("nmcli -t -f ACTIVE,SSID dev wifi", k_nmcli_list, &out) < 0) {
        my_zlog_error("%s", k_cannot_scan);
        return;
    }
    wifi_current_from_listing(out);
}

void wifi_current_from_listing(const std::string &out) {
    size_t pos = 0;
    std::string line, active, ssid;
    while (next_line(out, &pos, 255, &line)) {
        if (!split_terse(line, &active, &ssid)) continue;
        if (active == "yes" && !ssid.empty()) {
            copy_text(current_ssid, sizeof current_ssid, ssid.c_str());
            break;
        }
    }
}

int find_ssid(const WifiScanEntry *entries, int count, const char *name) {
    for (int i = 0; i < count; i++)
        if (strcmp(entries[i].ssid, name) == 0) return i;
    return -1;
}

// Compared, not subtracted: a signal is any number nmcli's text holds, and the difference of
// two far apart would overflow.
int cmp_signal_desc(const void *a, const void *b) {
    int32_t sa = static_cast<const WifiScanEntry *>(a)->signal;
    int32_t sb = static_cast<const WifiScanEntry *>(b)->signal;
    return (sb > sa) - (sb < sa);
}

void scan_wifi_json(void) {
    std::lock_guard<std::mutex> lock(g_wifi_mutex);
    get_current_wifi();

    std::string out;
    if (proc_shell_output("nmcli -t -f SSID,SIGNAL dev wifi list", k_nmcli_list, &out) < 0) {
        my_zlog_error("%s", k_cannot_scan);
        return;
    }
    wifi_scan_reply(out);
}

void wifi_scan_reply(const std::string &out) {
    WifiScanEntry entries[k_scan_max];
    int count = 0;
    size_t pos = 0;
    std::string line, ssid, signal_text;
    while (next_line(out, &pos, 99, &line)) {
        if (!split_terse(line, &ssid, &signal_text) || ssid.empty() || signal_text.empty()) continue;
        int32_t signal = (int32_t)atoi(signal_text.c_str());
        int at = find_ssid(entries, count, ssid.c_str());
        if (at >= 0) {
            if (signal > entries[at].signal) entries[at].signal = signal;
        } else if (count < k_scan_max) {
            copy_text(entries[count].ssid, sizeof entries[count].ssid, ssid.c_str());
            entries[count].signal = signal;
            count++;
        }
    }
    qsort(entries, (size_t)count, sizeof entries[0], cmp_signal_desc);

    core_json_tree body(cJSON_CreateObject());
    if (!body) return;
    cJSON_AddStringToObject(body.get(), "current_connected", current_ssid);
    cJSON *list = cJSON_AddArrayToObject(body.get(), "available_wifi");
    if (!list) return;
    for (int i = 0; i < count; i++) {
        if (entries[i].signal <= 49) continue;
        cJSON *item = cJSON_CreateObject();
        if (!item) return;
        cJSON_AddItemToArray(list, item);
        cJSON_AddStringToObject(item, "ssid", entries[i].ssid);
        cJSON_AddNumberToObject(item, "strength", entries[i].signal);
    }
    // The only formatted (multi-line) reply: the app reads it as such, so it stays formatted.
    mqtt_envelope_style formatted;
    formatted.formatted = true;
    mqtt_publish_envelope(mqtt_topic_pure_number(), 3003, body.release(), formatted);
}

int connect_wifi(const char *ssid, const char *password) {
    my_zlog_debug("🔌 正在连接 Wi-Fi：%.*s...", mylog_outside(ssid), ssid);
    std::string out;
    // The password goes to nmcli's prompt (--ask) through a pipe: on its command line every
    // local user could read it in /proc for as long as the join takes.
    std::string answer = std::string(password) + "\n";
    bool started = run_nmcli({"nmcli", "--ask", "dev", "wifi", "connect", ssid}, &out, &answer);
    std::fill(answer.begin(), answer.end(), '\0');
    if (!started) {
        my_zlog_warn("❌ 无法执行连接命令。");
        return WIFI_JOIN_NOT_STARTED;
    }
    if (out.find("successfully activated") != std::string::npos) {
        my_zlog_debug("✅ 已成功连接到：%.*s", mylog_outside(ssid), ssid);
        return WIFI_JOIN_OK;
    }
    if (out.find("No network with SSID") != std::string::npos) {
        my_zlog_warn("❌ 连接失败：Wi-Fi '%.*s' 不存在。", mylog_outside(ssid), ssid);
        return WIFI_JOIN_NO_SSID;
    }
    if (out.find("Secrets were required") != std::string::npos ||
        out.find("incorrect password") != std::string::npos) {
        my_zlog_warn("❌ 连接失败：密码错误。");
        return WIFI_JOIN_BAD_PASSWORD;
    }
    std::string shown = without_secret(out, password);
    my_zlog_error("❌ 连接失败，未知错误：%.*s", mylog_outside(shown.c_str()), shown.c_str());
    return WIFI_JOIN_OTHER;
}

int connect_wifi_with_fallback(const char *ssid, const char *password, const char *fallback_ssid) {
    int code = connect_wifi(ssid, password);
    if (code == WIFI_JOIN_OK) return WIFI_JOIN_OK;
    if (!fallback_ssid || !*fallback_ssid) return code;

    my_zlog_warn("⚠️ 连接失败，尝试回退连接原Wi-Fi：%.*s", mylog_outside(fallback_ssid),
                 fallback_ssid);
    std::string out;
    if (!run_nmcli({"nmcli", "dev", "wifi", "connect", fallback_ssid}, &out)) {
        my_zlog_error("❌ 无法执行回退连接命令。");
        return WIFI_JOIN_FALLBACK_FAILED;
    }
    if (out.find("successfully activated") != std::string::npos) {
        my_zlog_debug("✅ 回退连接成功：%.*s", mylog_outside(fallback_ssid), fallback_ssid);
        return code;
    }
    std::string shown = without_secret(out, password);
    my_zlog_warn("❌ 回退连接失败：%.*s", mylog_outside(shown.c_str()), shown.c_str());
    return WIFI_JOIN_FALLBACK_FAILED;
}

int change_wifi_connect(const char *ssid, const char *password) {
    get_current_wifi();
    int code = connect_wifi_with_fallback(ssid, password, current_ssid);
    my_zlog_notice("返回代码：%d", code);
    return code;
}

int can_access_internet(void) {
    const std::string &host = settings().internet_check_host;
    for (int attempt = 0; attempt < 4; attempt++) {
        std::string discarded;
        int status = proc_run({"ping", "-c", "1", "-W", "1", host}, k_ping, &discarded, true, 0);
        if (proc_exit_code(status) == 0) return 0;
    }
    return 1;
}

int delete_wifi_by_ssid(const char *name) {
    if (!name || !*name) {
        fputs("SSID is empty.\n", stderr);
        return -1;
    }
    // "id" makes nmcli take the name as a connection name even when it reads like a keyword.
    std::string discarded;
    int code = proc_exit_code(
        proc_run({"nmcli", "connection", "delete", "id", name}, k_nmcli_delete, &discarded, true, 0));
    if (code == 0)
        my_zlog_debug("Successfully deleted WiFi connection named: %.*s", mylog_outside(name), name);
    else my_zlog_warn("Failed to delete WiFi connection named: %.*s", mylog_outside(name), name);
    return code;
}

int check_or_create_wifi_conf(void) {
    std::string path = conf_path();
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return 0;
        perror("Failed to create device_wifi.conf");
        return -1;
    }
    close(fd);
    return 0;
}

char *get_command_output(const char *command, char *buffer, size_t size) {
    std::string out;
    if (proc_shell_output(command, k_local_query, &out) < 0) return nullptr;
    if (size == 0) return buffer;
    size_t pos = 0;
    std::string line;
    if (next_line(out, &pos, size - 1, &line)) {
        size_t nl = line.find('\n');
        if (nl != std::string::npos) line.resize(nl);
        memcpy(buffer, line.c_str(), line.size() + 1);
    }
    return buffer;
}

int write_wifi_conf(void) {
    char ssid[128] = {0};
    char password[128] = {0};
    if (!get_command_output("iwgetid -r", ssid, sizeof ssid)) {
        fputs("获取当前连接的 SSID 失败\n", stderr);
        return -1;
    }
    // With no network associated there is nothing to look up: any stored password would match.
    if (ssid[0] && psk_in_dir(settings().nm_connections_dir, ssid, password, sizeof password, 0) < 0) {
        fputs("获取 WiFi 密码失败（可能无权限或未使用 NetworkManager）\n", stderr);
        return -1;
    }

    // A new file, readable by its owner only from its first byte, replaces the old one whole and
    // durably: after a crash the file is the old one or the new one.
    std::string path = conf_path();
    std::string text = std::string("SSID=") + ssid + "\n" + "PASSWORD=" + password + "\n";
    memset(password, 0, sizeof password);
    int rc = sys_replace_file(path, text, 0600);
    std::fill(text.begin(), text.end(), '\0');
    if (rc == -1) {
        my_zlog_error("打开配置文件失败");
        return -1;
    }
    if (rc != 0) {
        my_zlog_error("写入配置文件失败: %s", path.c_str());
        return -1;
    }
    my_zlog_debug("已写入到配置文件: %s\n", path.c_str());
    return 0;
}

void delete_wifi_conf(void) {
    const std::string &dir_name = settings().install_dir;
    core_dir dir(opendir(dir_name.c_str()));
    if (!dir) {
        my_zlog_warn("opendir failed");
        return;
    }
    while (struct dirent *entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, k_conf_name) != 0) continue;
        std::string path = join_path(dir_name, entry->d_name);
        if (unlink(path.c_str()) == 0) my_zlog_debug("Deleted: %s\n", path.c_str());
        else my_zlog_warn("Failed to delete");
        break;
    }
}

int extract_wifi_file(void) {
    core_file f(fopen(conf_path().c_str(), "re"));
    if (!f) {
        perror("无法打开配置文件");
        return -1;
    }
    char line[256];
    while (fgets(line, sizeof line, f.get())) {
        line[strcspn(line, "\r\n")] = '\0';
        if (strncmp(line, "SSID=", 5) == 0) copy_text(wifi_Last_ssid, sizeof wifi_Last_ssid, line + 5);
        else if (strncmp(line, "PASSWORD=", 9) == 0)
            copy_text(wifi_Last_password, sizeof wifi_Last_password, line + 9);
    }
    memset(line, 0, sizeof line);
    f.reset();
    my_zlog_debug("SSID: %s", wifi_Last_ssid);
    my_zlog_debug("PASSWORD: %s", wifi_Last_password[0] ? "已读取" : "空");
    return 0;
}

int compare_ssid_with_file(void) {
    get_current_wifi();
    char file_ssid[128] = {0};
    core_file f(fopen(conf_path().c_str(), "re"));
    if (!f) {
        perror("Failed to open device_wifi.conf");
        return -1;
    }
    char line[256];
    while (fgets(line, sizeof line, f.get())) {
        if (strncmp(line, "SSID=", 5) != 0) continue;
        copy_text(file_ssid, sizeof file_ssid, line + 5);
        file_ssid[strcspn(file_ssid, "\n")] = '\0';
        break;
    }
    memset(line, 0, sizeof line);
    f.reset();
    my_zlog_debug("File SSID: %s", file_ssid);
    my_zlog_debug("Current SSID: %s", current_ssid);
    if (strcmp(file_ssid, current_ssid) == 0) {
        my_zlog_debug("wifi没有发生改变或其他问题");
        return 0;
    }
    my_zlog_debug("wifi发生改变或其他问题");
    return 1;
}
