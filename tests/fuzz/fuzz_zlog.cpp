// Fuzz target of the logging library: an arbitrary configuration file, then records through it.
// Input: 4 bytes of clock (seconds past 2020-01-01, so dates, daily files and the pruning of old
// ones vary), the configuration text up to the first NUL, then record texts separated by NULs.
// Every '/' of the configuration becomes '_' and each input runs in the scratch directory, so
// the files its rules name stay there; it is emptied after each input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/zlog/zlog.h"
#include "platform/zlog/zlog_test.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string g_work;
int g_home_fd = -1; // the directory libFuzzer runs in, its paths relative to it
time_t g_now_sec = 0;

void fixed_now(struct timespec *now) {
    now->tv_sec = g_now_sec;
    now->tv_nsec = 123456789;
}

void log_record(zlog_category_t *c, int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vzlog(c, __FILE__, sizeof __FILE__ - 1, __func__, sizeof __func__ - 1, __LINE__, level, format, args);
    va_end(args);
}

void empty_work_dir() {
    DIR *d = opendir(g_work.c_str());
    if (!d) abort();
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

const int k_levels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO,  ZLOG_LEVEL_NOTICE,
                        ZLOG_LEVEL_WARN,  ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_work = fuzz_scratch_dir() + "/work";
    if (mkdir(g_work.c_str(), 0755) != 0) abort();
    g_home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_home_fd < 0) abort();
    setenv("TZ", "UTC", 1);
    tzset();
    zlog_test_set_now(fixed_now);
    fuzz_quiet_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    uint32_t clock;
    memcpy(&clock, data, 4);
    g_now_sec = (time_t)1577836800 + (time_t)(clock % (20u * 366u * 86400u));
    if (chdir(g_work.c_str()) != 0) abort();
    std::string rest((const char *)data + 4, size - 4);
    size_t nul = rest.find('\0');
    std::string conf = rest.substr(0, nul);
    for (char &ch : conf)
        if (ch == '/') ch = '_';
    FILE *f = fopen("zlog.conf", "we");
    if (!f) abort();
    fwrite(conf.data(), 1, conf.size(), f);
    fclose(f);

    if (zlog_init("zlog.conf") == 0) {
        zlog_category_t *c = zlog_get_category("my_log");
        std::string records = nul == std::string::npos ? std::string("record") : rest.substr(nul + 1);
        size_t pos = 0;
        for (int i = 0; i < 6 && pos <= records.size(); i++) {
            size_t end = records.find('\0', pos);
            std::string text = records.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            // The controller's own calls: fixed formats with outside text in their arguments.
            log_record(c, k_levels[i], "%s", text.c_str());
            log_record(c, k_levels[(i + 3) % 6], "pin:%d,%d %.2f [%s]", i, (int)text.size(), 1.5,
                       text.c_str());
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        // A second day: the daily file rolls over and old archives are pruned.
        g_now_sec += 86400 * (1 + clock % 40);
        log_record(c, ZLOG_LEVEL_INFO, "%s", "next day");
        zlog_fini();
    }
    empty_work_dir();
    if (fchdir(g_home_fd) != 0) abort();
    return 0;
}
