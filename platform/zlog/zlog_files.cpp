// The zlog-compatible library's files: daily files and their archives, and the bounds on a
// file's size and on the total.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/zlog/zlog_internal.h"

namespace zlog_impl {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long)doe - 719468;
}

namespace {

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

// An archive of a rule's file: "<base>.YYYY-MM-DD" (k 0) or "<base>.YYYY-MM-DD.<k>" (k >= 1),
// in the order it was made: by day, then by k.
struct archive {
    long day;
    unsigned long k;
    off_t size;
    std::string name;
    bool operator<(const archive &o) const { return day != o.day ? day < o.day : k < o.k; }
};

// Reads an archive name of base; false when the name is not one.
bool parse_archive(const std::string &name, const std::string &base, archive *out) {
    if (name.size() < base.size() + 11 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
        return false;
    std::string date = name.substr(base.size() + 1, 10);
    std::string tail = name.substr(base.size() + 11);
    if (!tail.empty() && (tail[0] != '.' || tail.size() < 2 || tail.size() > 10 ||
                          tail.find_first_not_of("0123456789", 1) != std::string::npos))
        return false;
    unsigned y, m, d;
    char extra;
    if (sscanf(date.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &extra) != 3 || date[4] != '-' || date[7] != '-' ||
        m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    out->day = days_from_civil(y, m, d);
    out->k = tail.empty() ? 0 : strtoul(tail.c_str() + 1, nullptr, 10);
    out->name = name;
    return true;
}

// The archives of the rule's file, oldest first.
std::vector<archive> list_archives(const std::string &dir, const std::string &base) {
    std::vector<archive> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        archive a;
        if (!parse_archive(e->d_name, base, &a)) continue;
        struct stat st;
        if (stat((dir + "/" + a.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        a.size = st.st_size;
        out.push_back(a);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Deletes the archives older than the days kept, then the oldest while the archives and the file,
// counted at the size it may grow to, together pass the total.
void prune_archives_locked(const rule &r, long today) {
    std::string dir, base;
    split_path(r.path, &dir, &base);
    std::vector<archive> all = list_archives(dir, base);
    unsigned long long total = std::max(r.file_size, r.file_max);
    std::vector<archive> kept;
    for (const archive &a : all) {
        if (r.keep_days > 0 && today - a.day > r.keep_days) {
            unlink((dir + "/" + a.name).c_str());
            continue;
        }
        kept.push_back(a);
        total += (unsigned long long)a.size;
    }
    for (size_t i = 0; i < kept.size() && total > r.total_max; i++) {
        if (unlink((dir + "/" + kept[i].name).c_str()) == 0) total -= (unsigned long long)kept[i].size;
    }
}

void open_file_locked(rule &r, const config &cfg, long today) {
    bool created = false;
    std::string err;
    int fd = open_rule_file(r.path, cfg.perms, &created, &err);
    if (fd < 0) {
        if (!r.said_open_error) fprintf(stderr, "zlog: cannot open %s: %s\n", r.path.c_str(), err.c_str());
        r.said_open_error = true;
        return;
    }
    r.said_open_error = false;
    r.fd = fd;
    r.file_day = today;
    r.file_size = 0;
    struct stat st;
    if (created) {
        // The mode given to open is narrowed by the umask; the configured perms are exact.
        (void)fchmod(fd, cfg.perms);
    } else if (fstat(fd, &st) == 0 && st.st_size > 0) {
        r.file_day = local_day(st.st_mtime);
        r.file_size = (size_t)st.st_size;
    }
}

// The file becomes the newest archive of the day its records are from, and a new one starts:
// when the day has changed, or when the file has reached its size within the day.
void rotate_locked(rule &r, const config &cfg, long today) {
    close(r.fd);
    r.fd = -1;
    std::string dir, base;
    split_path(r.path, &dir, &base);
    bool any = false;
    unsigned long next = 0;
    for (const archive &a : list_archives(dir, base)) {
        if (a.day != r.file_day) continue;
        any = true;
        if (a.k >= next) next = a.k + 1;
    }
    std::string name = r.path + "." + day_text(r.file_day);
    if (any) name += "." + std::to_string(next);
    if (rename(r.path.c_str(), name.c_str()) != 0)
        fprintf(stderr, "zlog: cannot rename %s: %s\n", r.path.c_str(), strerror(errno));
    open_file_locked(r, cfg, today);
    r.file_day = today;
    prune_archives_locked(r, today);
}

} // namespace

int open_rule_file(const std::string &path, mode_t perms, bool *created, std::string *err) {
    // O_NONBLOCK: opening a FIFO with no reader would otherwise wait for one for ever.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, perms);
    *created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), flags);
    if (fd < 0) {
        *err = strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = "not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

void ensure_file_locked(rule &r, const config &cfg, const struct timespec &now, long today, size_t incoming) {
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
        if (r.fd >= 0) prune_archives_locked(r, today);
    }
    if (r.fd < 0) return;
    // Only a later day rotates: a clock set back (a board without a clock battery) keeps
    // appending to the current file rather than overwriting an archive.
    if (r.keep_days > 0 && today > r.file_day) rotate_locked(r, cfg, today);
    else if (r.file_size > 0 && r.file_size + incoming > r.file_max) rotate_locked(r, cfg, today);
}

} // namespace zlog_impl
