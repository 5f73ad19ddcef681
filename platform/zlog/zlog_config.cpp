// The zlog-compatible library's configuration: the levels, the [global], [formats] and
// [rules] sections of the file, compiled into a config.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/zlog/zlog_internal.h"

namespace zlog_impl {

namespace {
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

} // namespace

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

namespace {

// ---- small text helpers ----

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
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

} // namespace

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

namespace {

// "1024", "64KB", "2MB", "1GB" (units of 1024, case-insensitive, the B optional).
bool parse_size(const std::string &s, size_t *out) {
    size_t i = 0;
    unsigned long long v;
    if (!parse_number(s, &i, &v)) return false;
    std::string unit = s.substr(i);
    unsigned long long mul = 1;
    if (unit.empty()) mul = 1;
    else if (!strcasecmp(unit.c_str(), "k") || !strcasecmp(unit.c_str(), "kb")) mul = 1024;
    else if (!strcasecmp(unit.c_str(), "m") || !strcasecmp(unit.c_str(), "mb")) mul = 1024 * 1024;
    else if (!strcasecmp(unit.c_str(), "g") || !strcasecmp(unit.c_str(), "gb")) mul = 1024 * 1024 * 1024;
    else return false;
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
        if (!parse_size(value, &cfg.buf_min) || cfg.buf_min < 64 || cfg.buf_min > k_buf_min_max) {
            *err = "bad buffer min (64 bytes to 64KB)";
            return false;
        }
    } else if (key == "buffer max") {
        if (!parse_size(value, &cfg.buf_max) || cfg.buf_max < 64 || cfg.buf_max > k_buf_max_max) {
            *err = "bad buffer max (64 bytes to 16MB)";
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

// The rotation fields after the path: "<n>D[, <file max>[, <total max>]]". "<n>D" is read as
// one file per local day, archives kept n days: zlog's own size syntax would read "30D" as
// "rotate after 30 bytes, keep every archive", which fills the card with one file per line.
// The sizes bound a file (it is archived within the day when it would pass its size) and the
// file with its archives together (the oldest archives go); a rule that names none has the
// built-in bounds.
bool parse_rotation(const std::string &fields, rule *r, std::string *err) {
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        size_t comma = fields.find(',', at);
        parts.push_back(trim(fields.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    size_t i = 0;
    unsigned long long days;
    if (parts.size() > 3 || !parse_number(parts[0], &i, &days) || parts[0].substr(i) != "D" || days < 1 ||
        days > 100000) {
        *err = "rotation \"" + fields + "\" is not <days>D[, <file max>[, <total max>]]";
        return false;
    }
    r->keep_days = (int)days;
    if (parts.size() > 1 && (!parse_size(parts[1], &r->file_max) || r->file_max < 4096)) {
        *err = "rotation file max \"" + parts[1] + "\" is not a size of at least 4KB";
        return false;
    }
    if (parts.size() > 2 && (!parse_size(parts[2], &r->total_max) || r->total_max < r->file_max)) {
        *err = "rotation total max \"" + parts[2] + "\" is not a size of at least the file max";
        return false;
    }
    if (parts.size() == 2 && r->total_max < r->file_max) r->total_max = r->file_max;
    return true;
}

// "<category>.<level> "<path>"[, <rotation>][; <format>]".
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
        if (!parse_rotation(trim(rotation.substr(1)), r.get(), err)) return false;
    }
    cfg.rules.push_back(std::move(r));
    return true;
}

} // namespace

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
            if (line == "[global]") sec = S_GLOBAL;
            else if (line == "[formats]") sec = S_FORMATS;
            else if (line == "[rules]") sec = S_RULES;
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
    if (cfg.rules.empty()) {
        // An empty or cut-short file would start a logger that writes nothing.
        fprintf(stderr, "zlog: %s: no rules: nothing would be logged\n", path);
        return false;
    }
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
    // A rule whose file cannot be written would start a logger that writes nothing; one whose
    // path is a FIFO or a device would block or flood its writer.
    for (const auto &r : cfg.rules) {
        bool created = false;
        int fd = open_rule_file(r->path, cfg.perms, &created, &err);
        if (fd < 0) {
            fprintf(stderr, "zlog: %s: rule file %s: %s\n", path, r->path.c_str(), err.c_str());
            return false;
        }
        close(fd);
        // The test leaves no empty file behind: the first record creates it.
        if (created) unlink(r->path.c_str());
    }
    return true;
}

} // namespace zlog_impl
