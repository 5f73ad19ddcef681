// The configured model's type code, kept in the output library so that every module above the
// board can read it, and its record under the run directory for the rest program.
#include "modules/outputs/device_type.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/logger/mylog.h"
#include "modules/runtime/owners.h"
#include "modules/runtime/sys.h"
#include "modules/settings/settings.h"

std::atomic<int32_t> g_device_type{0};

namespace {

std::atomic<bool> s_recording{false};

std::string record_path(void) { return settings().run_dir + "/model"; }

int write_record(int32_t code) {
    const std::string &dir = settings().run_dir;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        my_zlog_warn("model record: cannot create %s: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    if (sys_replace_file(record_path(), std::to_string(code) + "\n", 0644) != 0) {
        my_zlog_warn("model record: cannot write %s: %s", record_path().c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace

void device_type_set(int32_t code) {
    g_device_type = code;
    if (s_recording) write_record(code);
}

int device_type_record_start(void) {
    s_recording = true;
    return write_record(g_device_type.load());
}

int device_type_recorded(int32_t *code) {
    core_file f(fopen(record_path().c_str(), "re"));
    if (!f) return errno == ENOENT ? 0 : -1;
    char line[32] = {0};
    if (!fgets(line, sizeof line, f.get())) return -1;
    char *end = nullptr;
    errno = 0;
    long value = strtol(line, &end, 10);
    if (end == line || (*end != '\n' && *end != '\0') || errno != 0 || value < 0 || value > 9999) return -1;
    *code = (int32_t)value;
    return 1;
}
