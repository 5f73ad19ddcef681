// The controller's log: writes zlog's configuration when it is missing, starts zlog on the
// "my_log" category and offers one printf-style call per level.
#include "modules/logger/mylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "modules/settings/settings.h"
#include "platform/zlog/zlog.h"

// Set once before any background thread exists and cleared after they are joined; atomic so
// that a stray late call reads either the handle or null, never a torn value.
static std::atomic<zlog_category_t *> s_zlog_c{nullptr};
// Held shared by every log call while it uses the handle, and exclusively by the close, so the
// log can be closed while other threads still log (the stop on a signal does that).
static std::shared_mutex s_close_lock;

// Passed to zlog as the location of every record; the callers' own locations are not.
static const char c_log_file[] = "modules/logger/mylog";

// Everything of the built-in configuration before the log file's path, then its tail.
static const char c_config_content[] =
    "[global]\n"
    "strict init = true\n"
    "buffer min = 1024\n"
    "buffer max = 2MB\n"
    "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
    "file perms = 600              # 设置文件权限\n"
    "\n"
    "[formats]\n"
    "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
    "\n"
    "[rules]\n"
    "# 日志文件路径，30天轮询，自动创建目录\n"
    "my_log.*    \"";
static const char c_config_rule_tail[] = "\", 30D; millisecond\n";

std::string mylog_config_text(const std::string &log_path) {
    return std::string(c_config_content) + log_path + c_config_rule_tail;
}

// Writes the built-in configuration as conf: a temporary file beside it, flushed to the card,
// then renamed over it, so a power cut leaves the old file or the whole new one, never a part.
// 0, or -1 with errno set.
static int write_config_file(const std::string &conf) {
    std::string tmp = conf + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return -1;
    std::string text = mylog_config_text(settings_install_path("log/log.log"));
    size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w < 0 ? errno : EIO;
            break;
        }
        done += (size_t)w;
    }
    if (!err && fchmod(fd, 0644) != 0) err = errno;
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), conf.c_str()) != 0) err = errno;
    if (err) {
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    std::string dir = conf.substr(0, conf.rfind('/') + 1);
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    return 0;
}

int logconf_create(void) {
    std::string conf = settings_install_path("zlog.conf");
    if (access(conf.c_str(), F_OK) == 0) {
        fputs("zlog.conf already exists.\n", stdout);
        fflush(stdout);
        return 0;
    }
    if (write_config_file(conf) != 0) {
        fprintf(stderr, "Failed to create zlog.conf: %s\n", strerror(errno));
        return 1;
    }
    fputs("zlog.conf has been created.\n", stdout);
    fflush(stdout);
    return 0;
}

int create_log_dir_if_not_exist(const char *path) {
    if (!path) return -1;
    // The path has no length limit here: a long install directory must not be cut short.
    std::string prefix;
    for (size_t i = 0; path[i] != '\0'; i++) {
        prefix += path[i];
        if (path[i] != '/' || path[i + 1] == '\0') continue;
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0) continue;
        if (mkdir(prefix.c_str(), 0755) != 0 && !(errno == EEXIST && stat(prefix.c_str(), &st) == 0)) {
            fprintf(stderr, "Failed to create directory: %s\n", prefix.c_str());
            return -1;
        }
        // mkdir's mode is narrowed by the umask; the log directories are 0755 whatever it is.
        (void)chmod(prefix.c_str(), 0755);
    }
    return 0;
}

int logprject_Init(void) {
    if (create_log_dir_if_not_exist(settings_install_path("log/log.log").c_str()) != 0) {
        fputs("Failed to create log directory\n", stderr);
        return -1;
    }
    std::string conf = settings_install_path("zlog.conf");
    bool started = zlog_init(conf.c_str()) == 0;
    // zlog_init also fails while a configuration is in force: then the file is not to blame.
    if (!started && s_zlog_c.load()) {
        fputs("zlog init failed\n", stderr);
        return -2;
    }
    if (!started) {
        // A damaged file (cut short by a power cut, emptied, edited wrong) must not stop every
        // start: it is kept aside for a look and the built-in configuration takes its place.
        std::string bad = conf + ".bad";
        fprintf(stderr, "zlog.conf cannot be used: moved to %s, the built-in configuration written\n",
                bad.c_str());
        if (rename(conf.c_str(), bad.c_str()) != 0 && errno != ENOENT)
            fprintf(stderr, "Failed to move zlog.conf aside: %s\n", strerror(errno));
        if (write_config_file(conf) != 0) {
            fprintf(stderr, "Failed to create zlog.conf: %s\n", strerror(errno));
            return -2;
        }
        if (zlog_init(conf.c_str()) != 0) {
            fputs("zlog init failed\n", stderr);
            return -2;
        }
    }
    zlog_category_t *c = zlog_get_category("my_log");
    if (!c) {
        fputs("get category failed\n", stderr);
        zlog_fini();
        return -3;
    }
    s_zlog_c.store(c);
    return 0;
}

int mylog_init(void) {
    if (logconf_create() != 0) {
        my_zlog_fatal("日志创建失败");
        return 1;
    }
    if (logprject_Init() != 0) {
        my_zlog_fatal("日志初始化失败");
        return 2;
    }
    my_zlog_info("日志初始化成功");
    return 0;
}

void my_log_close(void) {
    std::unique_lock<std::shared_mutex> lk(s_close_lock);
    if (s_zlog_c.exchange(nullptr)) zlog_fini();
}

// One log call per level: dropped at once while no category is held, otherwise handed to
// zlog with this module's own file, function name and line.
// clang-format off
#define MYLOG_LEVEL_CALL(name, level)                                                                  \
    void name(const char *fmt, ...) {                                                                  \
        if (!s_zlog_c.load()) return;                                                                  \
        std::shared_lock<std::shared_mutex> lk(s_close_lock);                                          \
        zlog_category_t *c = s_zlog_c.load();                                                         \
        if (!c) return;                                                                                \
        va_list ap;                                                                                    \
        va_start(ap, fmt);                                                                             \
        vzlog(c, c_log_file, sizeof c_log_file - 1, __func__, sizeof __func__ - 1, __LINE__, level, fmt, ap); \
        va_end(ap);                                                                                    \
    }

MYLOG_LEVEL_CALL(my_zlog_debug,  ZLOG_LEVEL_DEBUG)
MYLOG_LEVEL_CALL(my_zlog_info,   ZLOG_LEVEL_INFO)
MYLOG_LEVEL_CALL(my_zlog_notice, ZLOG_LEVEL_NOTICE)
MYLOG_LEVEL_CALL(my_zlog_warn,   ZLOG_LEVEL_WARN)
MYLOG_LEVEL_CALL(my_zlog_error,  ZLOG_LEVEL_ERROR)
MYLOG_LEVEL_CALL(my_zlog_fatal,  ZLOG_LEVEL_FATAL)
// clang-format on
