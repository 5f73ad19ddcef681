// The logger's calls, recorded in memory instead of written to the log file. Linked ahead of
// the logger library, so the test binary never pulls in the real one.
#include "tests/harness/harness_log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "modules/logger/mylog.h"

namespace {
std::mutex g_records_lock;
std::vector<log_record> g_records;

void record(log_level level, const char *fmt, va_list ap) {
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    std::lock_guard<std::mutex> lk(g_records_lock);
    g_records.push_back({level, text});
}
} // namespace

std::vector<log_record> log_records(void) {
    std::lock_guard<std::mutex> lk(g_records_lock);
    return g_records;
}

void log_records_clear(void) {
    std::lock_guard<std::mutex> lk(g_records_lock);
    g_records.clear();
}

int log_count(log_level level, const std::string &text) {
    int n = 0;
    for (const log_record &r : log_records())
        if (r.level == level && r.text == text) n++;
    return n;
}

#define LOG_CALL(fn, level)                                                                                  \
    void fn(const char *fmt, ...) {                                                                          \
        va_list ap;                                                                                          \
        va_start(ap, fmt);                                                                                   \
        record(level, fmt, ap);                                                                              \
        va_end(ap);                                                                                          \
    }

LOG_CALL(my_zlog_debug, LOG_DEBUG)
LOG_CALL(my_zlog_info, LOG_INFO)
LOG_CALL(my_zlog_notice, LOG_NOTICE)
LOG_CALL(my_zlog_warn, LOG_WARN)
LOG_CALL(my_zlog_error, LOG_ERROR)
LOG_CALL(my_zlog_fatal, LOG_FATAL)

int mylog_init(void) { return 0; }
int logconf_create(void) { return 0; }
int create_log_dir_if_not_exist(const char *) { return 0; }
int logprject_Init(void) { return 0; }
void my_log_close(void) {}
