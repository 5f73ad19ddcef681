// The zlog-compatible library's formats: patterns compiled into pieces, and each record's line
// rendered from them.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/zlog/zlog_internal.h"

namespace zlog_impl {

namespace {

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

} // namespace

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
        default: *err = std::string("unknown conversion %") + pattern[i]; return false;
        }
        flush_text();
        f->specs.push_back(s);
    }
    flush_text();
    f->ends_with_newline = !f->specs.empty() && f->specs.back().kind == K_NEWLINE;
    return true;
}

namespace {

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

// A record is one line: a control character in the message (a line feed in a text that came
// from outside, say) is written as an escape, \n, \r, \t or \xHH, so it can never start a
// record of its own. Line ends closing the message (a program's output ends with one) are
// dropped: they would only make an empty line. *p and *n are left alone when there is nothing
// to change; otherwise they point into out.
void escape_controls(const char **p, size_t *n, std::string *out) {
    while (*n > 0 && ((*p)[*n - 1] == '\n' || (*p)[*n - 1] == '\r')) --*n;
    size_t i = 0;
    while (i < *n && (uint8_t)(*p)[i] >= 0x20 && (uint8_t)(*p)[i] != 0x7f) i++;
    if (i == *n) return;
    static const char hex[] = "0123456789abcdef";
    out->assign(*p, i);
    for (; i < *n; i++) {
        uint8_t c = (uint8_t)(*p)[i];
        if (c >= 0x20 && c != 0x7f) {
            out->push_back((char)c);
        } else if (c == '\n') {
            out->append("\\n");
        } else if (c == '\r') {
            out->append("\\r");
        } else if (c == '\t') {
            out->append("\\t");
        } else {
            const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            out->append(esc, 4);
        }
    }
    *p = out->data();
    *n = out->size();
}

void render_date(const spec &sp, const record &rec, std::string *out) {
    char buf[32];
    for (const date_piece &p : sp.date) {
        if (!p.fmt.empty()) out->append(date_text(p, rec));
        if (p.frac_digits == 3) snprintf(buf, sizeof buf, "%03ld", rec.ts.tv_nsec / 1000000);
        else if (p.frac_digits == 6) snprintf(buf, sizeof buf, "%06ld", rec.ts.tv_nsec / 1000);
        else continue;
        out->append(buf);
    }
}

} // namespace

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
        case K_MSG: p = rec.msg; n = rec.msglen; escape_controls(&p, &n, &field); break;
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

} // namespace zlog_impl
