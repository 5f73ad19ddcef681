// Inside of the zlog-compatible library: the compiled configuration, the record being written,
// and the calls between its parts (configuration, formats, files).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zlog/zlog.h"

namespace zlog_impl {

struct level_row {
    int level;
    const char *lower;
    const char *upper;
};
const level_row *level_by_number(int level);
const level_row *level_by_name(const std::string &name);

enum spec_kind {
    K_TEXT,
    K_DATE,
    K_LEVEL_UP,
    K_LEVEL_LOW,
    K_CATEGORY,
    K_FILE,
    K_FUNC,
    K_LINE,
    K_MSG,
    K_NEWLINE,
    K_PID
};

// A piece of a %d(...) pattern: strftime text, then optionally the fraction of the second.
struct date_piece {
    std::string fmt;
    int frac_digits; // 0 none, 3 milliseconds (%ms), 6 microseconds (%us)
};

struct spec {
    spec_kind kind;
    bool left;
    int width;
    int prec; // -1: no limit
    std::string text;
    std::vector<date_piece> date;
};

struct format {
    std::string name;
    std::vector<spec> specs;
    bool ends_with_newline = false;
};

enum level_op { OP_AT_LEAST, OP_EXACT, OP_NOT };

// Bounds of the record buffers: "buffer min" is taken by every logging thread whether or not a
// record needs it, "buffer max" by a record that does; larger values would cost the board its
// memory for nothing the controller logs.
constexpr size_t k_buf_min_max = 64u << 10; // 64 KB
constexpr size_t k_buf_max_max = 16u << 20; // 16 MB

// Bounds of a rule's file that names none: no flood of records can fill the board's card.
constexpr size_t k_file_max_default = 32u << 20;   // 32 MB a file
constexpr size_t k_total_max_default = 512u << 20; // 512 MB for the file and its archives

struct rule {
    std::string category; // "*" matches every category
    level_op op = OP_AT_LEAST;
    int level = 0;
    std::string path;
    std::string format_name; // empty: the default format
    const format *fmt = nullptr;
    int keep_days = 0;                      // > 0: one file per local day, archives kept this many days
    size_t file_max = k_file_max_default;   // a file this large is archived within the day
    size_t total_max = k_total_max_default; // the file and its archives together, at most

    std::mutex lock; // guards the open file and its day below
    int fd = -1;
    long file_day = 0;      // day number (days since 1970-01-01) of the records in the file
    size_t file_size = 0;   // bytes in the file
    time_t checked_sec = 0; // second in which the path was last compared with the open file
    bool said_open_error = false;
};

struct config {
    bool strict = true;
    size_t buf_min = 1024;
    size_t buf_max = 2 * 1024 * 1024;
    mode_t perms = 0600;
    std::string default_pattern = "%d(%Y-%m-%d %H:%M:%S) %V [%p:%F:%L] %m%n";
    format default_fmt;
    std::vector<std::unique_ptr<format>> formats;
    std::vector<std::unique_ptr<rule>> rules;
};

// Counts configurations, so the threads' caches of formatted dates never outlive theirs.
extern std::atomic<uint64_t> g_config_generation;

// ---- configuration (zlog_config.cpp) ----
// Reads and compiles the configuration file; false (with the reason on standard error) when it
// does not parse.
bool load_config(const char *path, config &cfg);
bool parse_number(const std::string &s, size_t *pos, unsigned long long *out);

// ---- formats and records (zlog_format.cpp) ----
bool compile_format(const std::string &pattern, format *f, std::string *err);

struct record {
    const zlog_category_s *cat;
    const char *file;
    size_t filelen;
    const char *func;
    size_t funclen;
    long line;
    const level_row *level;
    struct timespec ts;
    struct tm tm;
    const char *msg;
    size_t msglen;
};

// The record's line as its rule's format gives it, cut to buf_max bytes.
void render(const format &f, const record &rec, size_t buf_max, std::string *line);
// Formats the message once per record into buf (buffer min, growing to buffer max).
void format_message(std::vector<char> &buf, const config &cfg, const char *fmt, va_list args, size_t *len);
// localtime_r of the second, kept per thread.
void local_time(time_t sec, struct tm *tm);

// ---- files (zlog_files.cpp) ----
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(long y, unsigned m, unsigned d);
// Makes the rule's file ready for a record of `incoming` bytes: opened, moved on to a new file
// when the day changed or the file would grow past its limit, old archives pruned.
void ensure_file_locked(rule &r, const config &cfg, const struct timespec &now, long today, size_t incoming);
// Opens the rule's file for appending as the writer does: created with the configured
// permissions when missing, never blocking, and only when it is a regular file. The descriptor,
// or -1 with *err saying why.
int open_rule_file(const std::string &path, mode_t perms, bool *created, std::string *err);

} // namespace zlog_impl

struct zlog_category_s {
    std::string name;
    const zlog_impl::config *cfg;
    std::vector<zlog_impl::rule *> rules;
};
