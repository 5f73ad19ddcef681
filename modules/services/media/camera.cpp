// The camera page: opened for this device in the desktop user's browser, checked for, and
// reloaded on request in every browser window.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/runtime/proc.h"
#include "modules/services/media/media.h"
#include "modules/settings/settings.h"

namespace {

// The last browser command that was run, kept for the log; only the camera keeper writes it.
char gwebcam[2048];

// The browser runs in the foreground of its command until it is closed: no limit.
const proc_job k_browser_job = {0, true};
// A window search or an activation with --sync answers in well under a second on a live
// desktop; five seconds means the X server or the window is not answering.
const proc_job k_xdotool_job = {5000, true};
// A look through the process table.
const proc_job k_pgrep_job = {5000, false};

std::mutex s_refresh_mutex;

// Quotes text for a POSIX shell: single quotes, each ' inside written as '\''.
std::string shell_quote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += "'";
    return quoted;
}

bool all_digits(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

int camera_open_page(const char *base, const char *device_id) {
    std::string address = std::string(base ? base : "") + "?dev=" + (device_id ? device_id : "");
    // The device ID can be changed remotely, so the address reaches the user's shell quoted.
    std::string command = "chromium-browser --use-fake-ui-for-media-stream " + shell_quote(address);
    const std::string &user = settings().desktop_user;
    snprintf(gwebcam, sizeof gwebcam, "su - %s -c \"%s\"", user.c_str(), command.c_str());
    proc_run({"su", "-", user, "-c", command}, k_browser_job);
    my_zlog_debug("%s", gwebcam);
    my_zlog_debug("open cam");
    return 0;
}

int opencamsh_china(void) {
    return camera_open_page(settings().camera_page_base_domestic.c_str(), mqtt_topic_pure_number());
}

int opencamsh_abroad(void) {
    return camera_open_page(settings().camera_page_base_overseas.c_str(), mqtt_topic_pure_number());
}

void opencamsh(void) {
    if (settings().camera_page_variant == "overseas") {
        my_zlog_info("Mode 2: 海外页面");
        opencamsh_abroad();
        return;
    }
    my_zlog_info("Mode 1: 执行代码A");
    opencamsh_china();
}

bool is_browser_running(void) {
    std::string output;
    if (proc_shell_output("pgrep chromium", k_pgrep_job, &output, 16) < 0) return false;
    size_t end = output.find('\n');
    std::string line = output.substr(0, std::min(end, (size_t)15));
    return !line.empty();
}

void refresh_cam(void) {
    // One refresh at a time, each reload waited for: a burst of requests never piles up
    // processes, and a reload that hangs is ended at its limit.
    std::lock_guard<std::mutex> lock(s_refresh_mutex);
    std::string windows;
    if (proc_shell_output("xdotool search --class \"chromium-browser\"", k_xdotool_job, &windows) < 0) {
        perror("Failed to execute search command");
        return;
    }
    size_t start = 0;
    while (start < windows.size()) {
        size_t end = windows.find('\n', start);
        if (end == std::string::npos) end = windows.size();
        std::string window = windows.substr(start, std::min(end - start, (size_t)31));
        start = end + 1;
        // A window id is a decimal number; anything else is not handed to the shell.
        if (!all_digits(window)) continue;
        std::string command = "xdotool windowactivate --sync " + window + " key Ctrl+r";
        printf("Executing in child process: %s\n", command.c_str());
        fflush(stdout);
        proc_shell(command.c_str(), k_xdotool_job);
    }
    my_zlog_debug("刷新成功");
}
