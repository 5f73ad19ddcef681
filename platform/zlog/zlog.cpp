// A zlog-compatible logging library: reads the zlog configuration format as far as the
// controller uses it and appends each formatted record to its rule's file with one write.
#include "platform/zlog/zlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zlog/zlog_test.h"

namespace {

struct level_row {
    int level;
    const char *lower;
    const char *upper;
};

// clang-format off
const level_row k_levels[] = {
    {ZLOG_LEVEL_DEBUG,  "debug",  "DEBUG"},
    {ZLOG_LEVEL_INFO,   "info",   "INFO"},
    {ZLOG_LEVEL_NOTICE, "notice", "NOTICE"},
    {ZLOG_LEVEL_WARN,   "warn",   "WARN"},
    {ZLOG_LEVEL_ERROR,  "error",  "ERROR"},
    {ZLOG_LEVEL_FATAL,  "fatal",  "FATAL"},
    {-1,                nullptr,  nullptr},
};
// clang-format on

const level_row *level_by_number(int level) {
    for (const level_row *r = k_levels; r->level != -1; r++)
        if (r->level == level) return r;
    return nullptr;
}

const level_row *level_by_name(const std::string &name) {
    for (const level_row *r = k_levels; r->level != -1; r++)
        if (strcasecmp(r->lower, name.c_str()) == 0) return r;
    return nullptr;
}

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

struct rule {
    std::string category; // "*" matches every category
    level_op op = OP_AT_LEAST;
    int level = 0;
    std::string path;
    std::string format_name; // empty: the default format
    const format *fmt = nullptr;
    int keep_days = 0; // > 0: one file per local day, archives kept this many days

    std::mutex lock; // guards the open file and its day below
    int fd = -1;
    long file_day = 0;      // day number (days since 1970-01-01) of the records in the file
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

} // namespace

struct zlog_category_s {
    std::string name;
    const config *cfg;
    std::vector<rule *> rules;
};

namespace {

std::mutex g_state_lock; // guards g_config and g_categories (init, lookup, fini)
std::unique_ptr<config> g_config;
std::vector<std::unique_ptr<zlog_category_s>> g_categories;
std::atomic<zlog_now_fn> g_now{nullptr};
// Counts configurations, so the threads' caches of formatted dates never outlive theirs.
std::atomic<uint64_t> g_config_generation{0};

void clock_now(struct timespec *ts) {
    zlog_now_fn fn = g_now.load();
    if (fn)
        fn(ts);
    else
        clock_gettime(CLOCK_REALTIME, ts);
}

// ---- small text helpers ----

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        e--;
    return s.substr(b, e - b);
}

// Cuts a "#" comment that is not inside double quotes.
std::string strip_comment(const std::string &s) {
    bool quoted = false;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '"') quoted = !quoted;
        if (s[i] == '#' && !quoted) return s.substr(0, i);
    }
    return s;
}

// A value that is exactly one double-quoted text.
bool parse_quoted(const std::string &s, std::string *out) {
    if (s.size() < 2 || s.front() != '"') return false;
    size_t close = s.find('"', 1);
    if (close != s.size() - 1) return false;
    *out = s.substr(1, close - 1);
    return true;
}

bool parse_number(const std::string &s, size_t *pos, unsigned long long *out) {
    size_t i = *pos;
    unsigned long long v = 0;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (unsigned)(s[i] - '0');
        if (v > (1ULL << 40)) return false;
        i++;
    }
    *pos = i;
    *out = v;
    return true;
}

// "1024", "64KB", "2MB", "1GB" (units of 1024, case-insensitive, the B optional).
bool parse_size(const std::string &s, size_t *out) {
    size_t i = 0;
    unsigned long long v;
    if (!parse_number(s, &i, &v)) return false;
    std::string unit = s.substr(i);
    unsigned long long mul = 1;
    if (unit.empty())
        mul = 1;
    else if (!strcasecmp(unit.c_str(), "k") || !strcasecmp(unit.c_str(), "kb"))
        mul = 1024;
    else if (!strcasecmp(unit.c_str(), "m") || !strcasecmp(unit.c_str(), "mb"))
        mul = 1024 * 1024;
    else if (!strcasecmp(unit.c_str(), "g") || !strcasecmp(unit.c_str(), "gb"))
        mul = 1024 * 1024 * 1024;
    else
        return false;
    if (v > (1ULL << 30) / mul) return false; // beyond 1 GB: not a buffer size
    *out = (size_t)(v * mul);
    return true;
}

bool parse_bool(const std::string &s, bool *out) {
    if (!strcasecmp(s.c_str(), "true") || s == "1") {
        *out = true;
        return true;
    }
    if (!strcasecmp(s.c_str(), "false") || s == "0") {
        *out = false;
        return true;
    }
    return false;
}

bool is_name(const std::string &s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!(isalnum(c) || c == '_' || c == '-')) return false;
    return true;
}

// ---- formats ----

bool compile_date(const std::string &pattern, std::vector<date_piece> *out) {
    date_piece cur{"", 0};
    for (size_t i = 0; i < pattern.size(); i++) {
        char c = pattern[i];
        if (c != '%') {
            cur.fmt += c;
            continue;
        }
        if (i + 1 >= pattern.size()) return false;
        if (pattern.compare(i, 3, "%ms") == 0 || pattern.compare(i, 3, "%us") == 0) {
            cur.frac_digits = pattern[i + 1] == 'm' ? 3 : 6;
            out->push_back(cur);
            cur = date_piece{"", 0};
            i += 2;
            continue;
        }
        cur.fmt += c;
        cur.fmt += pattern[++i];
    }
    if (!cur.fmt.empty() || out->empty()) out->push_back(cur);
    return true;
}

bool compile_format(const std::string &pattern, format *f, std::string *err) {
    std::string text;
    auto flush_text = [&] {
        if (text.empty()) return;
        f->specs.push_back(spec{K_TEXT, false, 0, -1, text, {}});
        text.clear();
    };
    for (size_t i = 0; i < pattern.size(); i++) {
        if (pattern[i] != '%') {
            text += pattern[i];
            continue;
        }
        if (++i >= pattern.size()) {
            *err = "format ends with %";
            return false;
        }
        if (pattern[i] == '%') {
            text += '%';
            continue;
        }
        spec s{K_TEXT, false, 0, -1, "", {}};
        if (pattern[i] == '-') {
            s.left = true;
            i++;
        }
        unsigned long long n;
        if (parse_number(pattern, &i, &n)) {
            if (n > 1024) {
                *err = "field width too large";
                return false;
            }
            s.width = (int)n;
        }
        if (i < pattern.size() && pattern[i] == '.') {
            i++;
            if (!parse_number(pattern, &i, &n) || n > 1024 * 1024) {
                *err = "bad precision";
                return false;
            }
            s.prec = (int)n;
        }
        if (i >= pattern.size()) {
            *err = "format ends inside a conversion";
            return false;
        }
        switch (pattern[i]) {
        case 'd': {
            s.kind = K_DATE;
            std::string date = "%Y-%m-%d %H:%M:%S";
            if (i + 1 < pattern.size() && pattern[i + 1] == '(') {
                size_t close = pattern.find(')', i + 2);
                if (close == std::string::npos) {
                    *err = "%d( without )";
                    return false;
                }
                date = pattern.substr(i + 2, close - (i + 2));
                i = close;
            }
            if (date.empty() || !compile_date(date, &s.date)) {
                *err = "bad date pattern";
                return false;
            }
            break;
        }
            // clang-format off
        case 'V': s.kind = K_LEVEL_UP; break;
        case 'v': s.kind = K_LEVEL_LOW; break;
        case 'c': s.kind = K_CATEGORY; break;
        case 'F': s.kind = K_FILE; break;
        case 'U': s.kind = K_FUNC; break;
        case 'L': s.kind = K_LINE; break;
        case 'm': s.kind = K_MSG; break;
        case 'n': s.kind = K_NEWLINE; break;
        case 'p': s.kind = K_PID; break;
            // clang-format on
        default:
            *err = std::string("unknown conversion %") + pattern[i];
            return false;
        }
        flush_text();
        f->specs.push_back(s);
    }
    flush_text();
    f->ends_with_newline = !f->specs.empty() && f->specs.back().kind == K_NEWLINE;
    return true;
}

// ---- configuration ----

enum section { S_NONE, S_GLOBAL, S_FORMATS, S_RULES };

bool parse_global(config &cfg, const std::string &line, std::string *err) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
        *err = "expected key = value";
        return false;
    }
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (key == "strict init") {
        if (!parse_bool(value, &cfg.strict)) {
            *err = "strict init is neither true nor false";
            return false;
        }
    } else if (key == "buffer min") {
        if (!parse_size(value, &cfg.buf_min) || cfg.buf_min < 64) {
            *err = "bad buffer min";
            return false;
        }
    } else if (key == "buffer max") {
        if (!parse_size(value, &cfg.buf_max) || cfg.buf_max < 64) {
            *err = "bad buffer max";
            return false;
        }
    } else if (key == "default format") {
        if (!parse_quoted(value, &cfg.default_pattern)) {
            *err = "default format is not a quoted pattern";
            return false;
        }
    } else if (key == "file perms") {
        if (value.empty() || value.size() > 4 || value.find_first_not_of("01234567") != std::string::npos) {
            *err = "file perms is not an octal mode";
            return false;
        }
        unsigned long mode = strtoul(value.c_str(), nullptr, 8);
        if (mode > 0777) {
            *err = "file perms beyond 777";
            return false;
        }
        cfg.perms = (mode_t)mode;
    } else {
        *err = "unknown global key \"" + key + "\"";
        return false;
    }
    return true;
}

bool parse_format_line(config &cfg, const std::string &line, std::string *err) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
        *err = "expected name = \"pattern\"";
        return false;
    }
    auto f = std::make_unique<format>();
    f->name = trim(line.substr(0, eq));
    std::string pattern;
    if (!is_name(f->name) || !parse_quoted(trim(line.substr(eq + 1)), &pattern)) {
        *err = "expected name = \"pattern\"";
        return false;
    }
    for (const auto &other : cfg.formats)
        if (other->name == f->name) {
            *err = "format " + f->name + " defined twice";
            return false;
        }
    if (!compile_format(pattern, f.get(), err)) return false;
    cfg.formats.push_back(std::move(f));
    return true;
}

// "<category>.<level> "<path>"[, <n>D][; <format>]". The rotation field "<n>D" is read as
// one file per local day, archives kept n days: zlog's own size syntax would read "30D" as
// "rotate after 30 bytes, keep every archive", which fills the card with one file per line.
bool parse_rule_line(config &cfg, const std::string &line, std::string *err) {
    auto r = std::make_unique<rule>();
    size_t sel_end = line.find_first_of(" \t\"");
    if (sel_end == std::string::npos) {
        *err = "rule without output";
        return false;
    }
    std::string selector = line.substr(0, sel_end);
    size_t dot = selector.find('.');
    if (dot == std::string::npos) {
        *err = "rule selector is not category.level";
        return false;
    }
    r->category = selector.substr(0, dot);
    std::string level = selector.substr(dot + 1);
    if (r->category != "*" && !is_name(r->category)) {
        *err = "bad category in rule";
        return false;
    }
    if (level == "*") {
        r->op = OP_AT_LEAST;
        r->level = 0;
    } else {
        if (!level.empty() && (level[0] == '=' || level[0] == '!')) {
            r->op = level[0] == '=' ? OP_EXACT : OP_NOT;
            level.erase(0, 1);
        }
        const level_row *lr = level_by_name(level);
        if (!lr) {
            *err = "unknown level \"" + level + "\" in rule";
            return false;
        }
        r->level = lr->level;
    }

    std::string rest = trim(line.substr(sel_end));
    size_t close = rest.size() > 1 && rest[0] == '"' ? rest.find('"', 1) : std::string::npos;
    if (close == std::string::npos || close == 1) {
        *err = "rule output is not a quoted file path";
        return false;
    }
    r->path = rest.substr(1, close - 1);
    if (r->path.find('%') != std::string::npos) {
        *err = "conversions in the file path are not supported";
        return false;
    }
    rest = rest.substr(close + 1);
    size_t semi = rest.find(';');
    std::string rotation = trim(rest.substr(0, semi));
    if (semi != std::string::npos) {
        r->format_name = trim(rest.substr(semi + 1));
        if (!r->format_name.empty() && !is_name(r->format_name)) {
            *err = "bad format name in rule";
            return false;
        }
    }
    if (!rotation.empty()) {
        if (rotation[0] != ',') {
            *err = "unexpected text after the file path";
            return false;
        }
        rotation = trim(rotation.substr(1));
        size_t i = 0;
        unsigned long long days;
        if (!parse_number(rotation, &i, &days) || rotation.substr(i) != "D" || days < 1 || days > 100000) {
            *err = "rotation \"" + rotation + "\" is not <days>D";
            return false;
        }
        r->keep_days = (int)days;
    }
    cfg.rules.push_back(std::move(r));
    return true;
}

bool load_config(const char *path, config &cfg) {
    FILE *f = fopen(path, "re");
    if (!f) {
        fprintf(stderr, "zlog: cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> holder(f, fclose);
    section sec = S_NONE;
    char *buf = nullptr;
    size_t cap = 0;
    int lineno = 0;
    bool ok = true;
    while (ok && getline(&buf, &cap, f) >= 0) {
        lineno++;
        std::string line = trim(strip_comment(buf));
        if (lineno == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line = trim(line.substr(3));
        if (line.empty()) continue;
        std::string err;
        bool line_ok = true;
        if (line[0] == '[') {
            if (line == "[global]")
                sec = S_GLOBAL;
            else if (line == "[formats]")
                sec = S_FORMATS;
            else if (line == "[rules]")
                sec = S_RULES;
            else {
                err = "unknown section " + line;
                line_ok = false;
            }
        } else if (sec == S_GLOBAL) {
            line_ok = parse_global(cfg, line, &err);
        } else if (sec == S_FORMATS || sec == S_RULES) {
            line_ok =
                sec == S_FORMATS ? parse_format_line(cfg, line, &err) : parse_rule_line(cfg, line, &err);
            // Without strict init a bad format or rule line is left out rather than fatal.
            if (!line_ok && !cfg.strict) {
                fprintf(stderr, "zlog: %s:%d: %s (line ignored)\n", path, lineno, err.c_str());
                line_ok = true;
                err.clear();
            }
        } else {
            err = "text outside a section";
            line_ok = false;
        }
        if (!line_ok) {
            fprintf(stderr, "zlog: %s:%d: %s\n", path, lineno, err.c_str());
            ok = false;
        }
    }
    free(buf);
    if (!ok) return false;
    if (cfg.buf_max < cfg.buf_min) {
        fprintf(stderr, "zlog: %s: buffer max below buffer min\n", path);
        return false;
    }
    std::string err;
    if (!compile_format(cfg.default_pattern, &cfg.default_fmt, &err)) {
        fprintf(stderr, "zlog: %s: default format: %s\n", path, err.c_str());
        return false;
    }
    for (auto &r : cfg.rules) {
        if (r->format_name.empty()) {
            r->fmt = &cfg.default_fmt;
            continue;
        }
        for (const auto &fm : cfg.formats)
            if (fm->name == r->format_name) r->fmt = fm.get();
        if (!r->fmt) {
            fprintf(stderr, "zlog: %s: rule names unknown format %s\n", path, r->format_name.c_str());
            return false;
        }
    }
    return true;
}

// ---- days and daily files ----

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long)doe - 719468;
}

std::string day_text(long z) {
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = (long)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char buf[32];
    snprintf(buf, sizeof buf, "%04ld-%02u-%02u", y, m, d);
    return buf;
}

long local_day(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return days_from_civil(tm.tm_year + 1900L, (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday);
}

void split_path(const std::string &path, std::string *dir, std::string *base) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *base = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *base = path.substr(slash + 1);
    }
}

// Day number of an archive name "<base>.YYYY-MM-DD" or "<base>.YYYY-MM-DD.<k>", or LONG_MIN.
long archive_day(const std::string &name, const std::string &base) {
    if (name.size() < base.size() + 11 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
        return LONG_MIN;
    std::string date = name.substr(base.size() + 1, 10);
    std::string tail = name.substr(base.size() + 11);
    if (!tail.empty() &&
        (tail[0] != '.' || tail.size() < 2 || tail.find_first_not_of("0123456789", 1) != std::string::npos))
        return LONG_MIN;
    unsigned y, m, d;
    char extra;
    if (sscanf(date.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &extra) != 3 || date[4] != '-' || date[7] != '-' ||
        m < 1 || m > 12 || d < 1 || d > 31)
        return LONG_MIN;
    return days_from_civil(y, m, d);
}

void prune_archives_locked(const rule &r, long today) {
    std::string dir, base;
    split_path(r.path, &dir, &base);
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        long day = archive_day(e->d_name, base);
        if (day != LONG_MIN && today - day > r.keep_days) unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

void open_file_locked(rule &r, const config &cfg, long today) {
    int fd = open(r.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, cfg.perms);
    bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(r.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        if (!r.said_open_error)
            fprintf(stderr, "zlog: cannot open %s: %s\n", r.path.c_str(), strerror(errno));
        r.said_open_error = true;
        return;
    }
    r.said_open_error = false;
    r.fd = fd;
    r.file_day = today;
    struct stat st;
    if (created) {
        // The mode given to open is narrowed by the umask; the configured perms are exact.
        (void)fchmod(fd, cfg.perms);
    } else if (fstat(fd, &st) == 0 && st.st_size > 0) {
        r.file_day = local_day(st.st_mtime);
    }
}

// The file holds an earlier day's records: it becomes "<path>.<its date>" and a new one starts.
void rotate_locked(rule &r, const config &cfg, long today) {
    close(r.fd);
    r.fd = -1;
    std::string archive = r.path + "." + day_text(r.file_day);
    struct stat st;
    for (int k = 1; stat(archive.c_str(), &st) == 0 && k < 1000; k++)
        archive = r.path + "." + day_text(r.file_day) + "." + std::to_string(k);
    if (rename(r.path.c_str(), archive.c_str()) != 0)
        fprintf(stderr, "zlog: cannot rename %s: %s\n", r.path.c_str(), strerror(errno));
    open_file_locked(r, cfg, today);
    r.file_day = today;
    prune_archives_locked(r, today);
}

void ensure_file_locked(rule &r, const config &cfg, const struct timespec &now, long today) {
    if (r.fd >= 0 && now.tv_sec != r.checked_sec) {
        // At most once a second: a log file removed or moved away by hand is started afresh.
        struct stat a, b;
        if (stat(r.path.c_str(), &a) != 0 || fstat(r.fd, &b) != 0 || a.st_ino != b.st_ino ||
            a.st_dev != b.st_dev) {
            close(r.fd);
            r.fd = -1;
        }
    }
    r.checked_sec = now.tv_sec;
    if (r.fd < 0) {
        open_file_locked(r, cfg, today);
        if (r.fd >= 0 && r.keep_days > 0) prune_archives_locked(r, today);
    }
    // Only a later day rotates: a clock set back (a board without a clock battery) keeps
    // appending to the current file rather than overwriting an archive.
    if (r.fd >= 0 && r.keep_days > 0 && today > r.file_day) rotate_locked(r, cfg, today);
}

// ---- records ----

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

// Appends up to a limit; what would pass it is cut.
struct bounded_text {
    std::string &s;
    size_t max;
    bool cut = false;
    void add(const char *p, size_t n) {
        if (s.size() + n > max) {
            n = max - s.size();
            cut = true;
        }
        s.append(p, n);
    }
    void pad(size_t n) {
        if (s.size() + n > max) {
            n = max - s.size();
            cut = true;
        }
        s.append(n, ' ');
    }
};

// Drops a multi-byte UTF-8 character left incomplete at the end by a cut.
void drop_partial_utf8(std::string &s) {
    size_t i = s.size(), cont = 0;
    while (i > 0 && cont < 4 && ((uint8_t)s[i - 1] & 0xC0) == 0x80) {
        i--;
        cont++;
    }
    if (i == 0) return;
    uint8_t lead = (uint8_t)s[i - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > 1 && cont + 1 < need) s.resize(i - 1);
}

// The strftime text of one date piece for the current second, kept per thread: strftime's finest
// field is the second, and formatting every record anew was the largest cost of a command.
struct date_cache {
    const date_piece *piece = nullptr;
    uint64_t generation = 0;
    time_t sec = -1;
    std::string text;
};
thread_local date_cache t_date_cache[4];

const std::string &date_text(const date_piece &p, const record &rec) {
    uint64_t gen = g_config_generation.load(std::memory_order_relaxed);
    date_cache *slot = &t_date_cache[0];
    for (date_cache &c : t_date_cache) {
        if (c.piece == &p && c.generation == gen) {
            slot = &c;
            break;
        }
        if (c.sec < slot->sec) slot = &c; // otherwise reuse the stalest slot
    }
    if (slot->piece != &p || slot->generation != gen || slot->sec != rec.ts.tv_sec) {
        char buf[256];
        size_t n = strftime(buf, sizeof buf, p.fmt.c_str(), &rec.tm);
        slot->piece = &p;
        slot->generation = gen;
        slot->sec = rec.ts.tv_sec;
        slot->text.assign(buf, n);
    }
    return slot->text;
}

void render_date(const spec &sp, const record &rec, std::string *out) {
    char buf[32];
    for (const date_piece &p : sp.date) {
        if (!p.fmt.empty()) out->append(date_text(p, rec));
        if (p.frac_digits == 3)
            snprintf(buf, sizeof buf, "%03ld", rec.ts.tv_nsec / 1000000);
        else if (p.frac_digits == 6)
            snprintf(buf, sizeof buf, "%06ld", rec.ts.tv_nsec / 1000);
        else
            continue;
        out->append(buf);
    }
}

void render(const format &f, const record &rec, size_t buf_max, std::string *line) {
    line->clear();
    bounded_text out{*line, buf_max};
    thread_local std::string field; // kept, so a date field costs no allocation per record
    char num[32];
    for (const spec &sp : f.specs) {
        const char *p = nullptr;
        size_t n = 0;
        switch (sp.kind) {
            // clang-format off
        case K_TEXT: p = sp.text.data(); n = sp.text.size(); break;
        case K_DATE:
            field.clear();
            render_date(sp, rec, &field);
            p = field.data();
            n = field.size();
            break;
        case K_LEVEL_UP: p = rec.level->upper; n = strlen(p); break;
        case K_LEVEL_LOW: p = rec.level->lower; n = strlen(p); break;
        case K_CATEGORY: p = rec.cat->name.data(); n = rec.cat->name.size(); break;
        case K_FILE: p = rec.file; n = rec.file ? rec.filelen : 0; break;
        case K_FUNC: p = rec.func; n = rec.func ? rec.funclen : 0; break;
        case K_LINE: n = (size_t)snprintf(num, sizeof num, "%ld", rec.line); p = num; break;
        case K_PID: n = (size_t)snprintf(num, sizeof num, "%ld", (long)getpid()); p = num; break;
        case K_MSG: p = rec.msg; n = rec.msglen; break;
        case K_NEWLINE: p = "\n"; n = 1; break;
            // clang-format on
        }
        if (sp.prec >= 0 && n > (size_t)sp.prec) n = (size_t)sp.prec;
        size_t padding = n < (size_t)sp.width ? (size_t)sp.width - n : 0;
        if (padding && !sp.left) out.pad(padding);
        if (n) out.add(p, n);
        if (padding && sp.left) out.pad(padding);
    }
    if (out.cut && f.ends_with_newline && !line->empty()) {
        line->resize(line->size() - 1);
        drop_partial_utf8(*line);
        line->push_back('\n');
    }
}

// Formats the message once per record into a buffer of buffer min, growing to buffer max.
void format_message(std::vector<char> &buf, const config &cfg, const char *fmt, va_list args, size_t *len) {
    if (buf.size() < cfg.buf_min) buf.resize(cfg.buf_min);
    va_list ap;
    va_copy(ap, args);
    int n = vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    if (n < 0) {
        *len = 0;
        return;
    }
    if ((size_t)n >= buf.size() && buf.size() < cfg.buf_max) {
        buf.resize(std::min((size_t)n + 1, cfg.buf_max));
        va_copy(ap, args);
        n = vsnprintf(buf.data(), buf.size(), fmt, ap);
        va_end(ap);
        if (n < 0) n = 0;
    }
    *len = std::min((size_t)n, buf.size() - 1);
}

// localtime_r of the current second, kept per thread (it is asked for by every record).
void local_time(time_t sec, struct tm *tm) {
    thread_local time_t t_sec = -1;
    thread_local uint64_t t_generation = 0;
    thread_local struct tm t_tm;
    uint64_t gen = g_config_generation.load(std::memory_order_relaxed);
    if (sec != t_sec || gen != t_generation) {
        localtime_r(&sec, &t_tm);
        t_sec = sec;
        t_generation = gen;
    }
    *tm = t_tm;
}

thread_local std::vector<char> t_msg;
thread_local std::string t_line;

} // namespace

extern "C" {

int zlog_init(const char *config_path) {
    std::lock_guard<std::mutex> lk(g_state_lock);
    if (g_config || !config_path) return -1;
    auto cfg = std::make_unique<config>();
    if (!load_config(config_path, *cfg)) return -1;
    g_config = std::move(cfg);
    g_config_generation.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

zlog_category_t *zlog_get_category(const char *cname) {
    std::lock_guard<std::mutex> lk(g_state_lock);
    if (!g_config || !cname || !*cname) return nullptr;
    for (const auto &c : g_categories)
        if (c->name == cname) return c.get();
    auto c = std::make_unique<zlog_category_s>();
    c->name = cname;
    c->cfg = g_config.get();
    for (const auto &r : g_config->rules)
        if (r->category == "*" || r->category == cname) c->rules.push_back(r.get());
    g_categories.push_back(std::move(c));
    return g_categories.back().get();
}

void vzlog(zlog_category_t *category, const char *file, size_t filelen, const char *func, size_t funclen,
           long line, int level, const char *format, va_list args) {
    if (!category || !format) return;
    const level_row *lr = level_by_number(level);
    if (!lr) return; // a level the library does not define
    record rec{category, file, filelen, func, funclen, line, lr, {}, {}, nullptr, 0};
    bool formatted = false;
    for (rule *r : category->rules) {
        bool match = r->op == OP_AT_LEAST ? level >= r->level
                     : r->op == OP_EXACT  ? level == r->level
                                          : level != r->level;
        if (!match) continue;
        const config &cfg = *category->cfg;
        if (!formatted) {
            clock_now(&rec.ts);
            local_time(rec.ts.tv_sec, &rec.tm);
            format_message(t_msg, cfg, format, args, &rec.msglen);
            rec.msg = t_msg.data();
            formatted = true;
        }
        render(*r->fmt, rec, cfg.buf_max, &t_line);
        long today =
            days_from_civil(rec.tm.tm_year + 1900L, (unsigned)rec.tm.tm_mon + 1, (unsigned)rec.tm.tm_mday);
        std::lock_guard<std::mutex> lk(r->lock);
        ensure_file_locked(*r, cfg, rec.ts, today);
        if (r->fd < 0) continue;
        // One append write per record: records of different threads never interleave.
        ssize_t w;
        do {
            w = write(r->fd, t_line.data(), t_line.size());
        } while (w < 0 && errno == EINTR);
    }
    // A rare very long record must not keep its buffers for the thread's lifetime.
    if (t_msg.capacity() > 64 * 1024) std::vector<char>().swap(t_msg);
    if (t_line.capacity() > 64 * 1024) std::string().swap(t_line);
}

void zlog_fini(void) {
    std::lock_guard<std::mutex> lk(g_state_lock);
    if (!g_config) return;
    for (auto &r : g_config->rules) {
        std::lock_guard<std::mutex> rl(r->lock);
        if (r->fd >= 0) close(r->fd);
        r->fd = -1;
    }
    g_categories.clear();
    g_config.reset();
}

void zlog_test_set_now(zlog_now_fn fn) { g_now.store(fn); }

} // extern "C"
