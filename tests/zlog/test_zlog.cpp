// The zlog-compatible library: configuration, conversions, levels, file modes, threads, daily files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zlog/zlog.h"
#include "platform/zlog/zlog_test.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

const long long k_day = 86400;
const long long k_t0 = 1797837391; // 2026-12-21 07:16:31 UTC
std::atomic<long long> g_fake_sec{k_t0};
std::atomic<long> g_fake_nsec{123000000};

void fake_now(struct timespec *ts) {
    ts->tv_sec = (time_t)g_fake_sec.load();
    ts->tv_nsec = g_fake_nsec.load();
}

__attribute__((format(printf, 3, 4))) void log_at(zlog_category_t *c, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vzlog(c, "src/a.c", 7, "fn", 2, 42, level, fmt, ap);
    va_end(ap);
}

class Zlog : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch.ok());
        dir = scratch.path();
        conf = dir + "/zlog.conf";
        log = dir + "/log.log";
        setenv("TZ", "UTC0", 1);
        tzset();
        g_fake_sec = k_t0;
        g_fake_nsec = 123000000;
        zlog_test_set_now(fake_now);
    }
    void TearDown() override {
        zlog_fini();
        zlog_test_set_now(nullptr);
    }
    // A configuration with one rule writing every level of "cat" to the log in `pattern`.
    std::string config_with(const std::string &pattern, const std::string &rule_tail = "",
                            const std::string &level = "*") {
        return "[global]\nstrict init = true\n[formats]\nf = \"" + pattern + "\"\n[rules]\ncat." + level +
               " \"" + log + "\"" + rule_tail + "; f\n";
    }
    zlog_category_t *start(const std::string &text) {
        test_write_file(conf, text);
        if (zlog_init(conf.c_str()) != 0) return nullptr;
        return zlog_get_category("cat");
    }
    harness_scratch_dir scratch{"zlog-test"};
    std::string dir, conf, log;
};

// The controller's own configuration, as it writes it.
std::string controller_config(const std::string &log_path) {
    return "[global]\n"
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
           "my_log.*    \"" +
           log_path + "\", 30D; millisecond\n";
}

TEST_F(Zlog, ControllerConfigWritesMillisecondLines) {
    test_write_file(conf, controller_config(log));
    ASSERT_EQ(zlog_init(conf.c_str()), 0);
    zlog_category_t *c = zlog_get_category("my_log");
    ASSERT_NE(c, nullptr);
    log_at(c, ZLOG_LEVEL_INFO, "%s", "message");
    g_fake_nsec = 7000000;
    log_at(c, ZLOG_LEVEL_DEBUG, "开始初始化了 %d", 3);
    EXPECT_EQ(test_read_file(log), "2026-12-21 07:16:31.123 [INFO] message\n"
                                   "2026-12-21 07:16:31.007 [DEBUG] 开始初始化了 3\n");
}

TEST_F(Zlog, UnreadableConfigsFailInit) {
    struct bad_case {
        const char *what;
        std::string text;
    };
    const std::string rule = "[rules]\ncat.* \"" + log + "\"\n";
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<bad_case> cases = {
        {"unknown section", "[levels]\nx = 1\n"},
        {"text before any section", "strict init = true\n"},
        {"unknown global key", "[global]\ncolour = red\n"},
        {"global line without =", "[global]\nstrict init\n"},
        {"strict init not boolean", "[global]\nstrict init = maybe\n"},
        {"buffer min not a size", "[global]\nbuffer min = lots\n"},
        {"buffer max with bad unit", "[global]\nbuffer max = 2TB\n"},
        {"buffer max beyond 1 GB", "[global]\nbuffer max = 17179869184GB\n"},
        {"buffer max below min", "[global]\nbuffer min = 4096\nbuffer max = 1024\n" + rule},
        {"file perms not octal", "[global]\nfile perms = 800\n"},
        {"file perms text", "[global]\nfile perms = rw-\n"},
        {"file perms beyond 777", "[global]\nfile perms = 1777\n"},
        {"default format unquoted", "[global]\ndefault format = %m%n\n"},
        {"default format bad conversion", "[global]\ndefault format = \"%Q%n\"\n" + rule},
        {"format unknown conversion", "[formats]\nf = \"%d %Y\"\n"},
        {"format ends with %", "[formats]\nf = \"%m%\"\n"},
        {"format date without )", "[formats]\nf = \"%d(%H:%M %m\"\n"},
        {"format missing quote", "[formats]\nf = \"%m%n\n"},
        {"format without name", "[formats]\n= \"%m\"\n"},
        {"format defined twice", "[formats]\nf = \"%m\"\nf = \"%V\"\n"},
        {"rule without dot", "[rules]\ncat \"" + log + "\"\n"},
        {"rule unknown level", "[rules]\ncat.loud \"" + log + "\"\n"},
        {"rule path unquoted", "[rules]\ncat.* " + log + "\n"},
        {"rule path unterminated", "[rules]\ncat.* \"" + log + "\n"},
        {"rule path with conversion", "[rules]\ncat.* \"" + dir + "/%d.log\"\n"},
        {"rule unknown format", "[rules]\ncat.* \"" + log + "\"; nosuch\n"},
        {"rule size rotation", "[rules]\ncat.* \"" + log + "\", 10MB; \n"},
        {"rule rotation unit", "[rules]\ncat.* \"" + log + "\", 30X\n"},
        {"rule zero days", "[rules]\ncat.* \"" + log + "\", 0D\n"},
        {"rule text after path", "[rules]\ncat.* \"" + log + "\" 30D\n"},
        {"rule file max too small", "[rules]\ncat.* \"" + log + "\", 30D, 1KB\n"},
        {"rule total below file max", "[rules]\ncat.* \"" + log + "\", 30D, 64KB, 32KB\n"},
        {"rule size without days", "[rules]\ncat.* \"" + log + "\", 64KB, 1MB\n"},
        {"rule four rotation fields", "[rules]\ncat.* \"" + log + "\", 30D, 64KB, 1MB, 2MB\n"},
        {"empty file", ""},
        {"no rules", "[global]\nstrict init = true\n[formats]\nf = \"%m%n\"\n"},
        {"cut short before the rule", "[global]\nstrict init = true\n[rules]\n"},
        {"buffer min beyond 64 KB", "[global]\nbuffer min = 65537\nbuffer max = 1MB\n" + rule},
        {"buffer max beyond 16 MB", "[global]\nbuffer max = 17MB\n" + rule},
        {"rule file in a missing directory", "[rules]\ncat.* \"" + dir + "/missing/log.log\"\n"},
        {"rule file is a directory", "[rules]\ncat.* \"" + dir + "\"\n"},
        {"rule file is a FIFO", "[rules]\ncat.* \"" + fifo + "\"\n"},
    };
    for (const bad_case &bc : cases) {
        SCOPED_TRACE(bc.what);
        test_write_file(conf, bc.text);
        EXPECT_NE(zlog_init(conf.c_str()), 0);
        EXPECT_EQ(zlog_get_category("cat"), nullptr);
    }
    EXPECT_NE(zlog_init((dir + "/missing.conf").c_str()), 0);
    // A failed start leaves nothing behind: a good configuration starts afterwards.
    ASSERT_NE(start(config_with("%m%n")), nullptr);
}

TEST_F(Zlog, LaxInitSkipsBadRuleLines) {
    test_write_file(
        conf, "[global]\nstrict init = false\n[formats]\nbad = \"%Q\"\nf = \"%m%n\"\n[rules]\ncat.loud \"" +
                  log + "\"\ncat.* \"" + log + "\"; f\n");
    ASSERT_EQ(zlog_init(conf.c_str()), 0);
    log_at(zlog_get_category("cat"), ZLOG_LEVEL_INFO, "kept");
    EXPECT_EQ(test_read_file(log), "kept\n");
}

TEST_F(Zlog, ConversionSpecifiers) {
    struct conv_case {
        const char *pattern;
        const char *out;
    };
    // clang-format off
    const conv_case cases[] = {
        {"%m%n",                                            "hi 7\n"},
        {"%V|%v",                                           "WARN|warn"},
        {"[%-6V]",                                          "[WARN  ]"},
        {"[%6V]",                                           "[  WARN]"},
        {"[%.2V]",                                          "[WA]"},
        {"%c:%F:%L:%U",                                     "cat:src/a.c:42:fn"},
        {"%d(%Y-%m-%d %H:%M:%S.%ms)",                       "2026-12-21 07:16:31.123"},
        {"%d(%S.%us)",                                      "31.123000"},
        {"%d(%H%%%M)",                                      "07%16"},
        {"%d",                                              "2026-12-21 07:16:31"},
        {"100%% %m",                                        "100% hi 7"},
        {"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n", "2026-12-21 07:16:31.123 WARN   (cat:src/a.c:42) - hi 7\n"},
    };
    // clang-format on
    for (const conv_case &cc : cases) {
        SCOPED_TRACE(cc.pattern);
        zlog_category_t *c = start(config_with(cc.pattern));
        ASSERT_NE(c, nullptr);
        log_at(c, ZLOG_LEVEL_WARN, "hi %d", 7);
        EXPECT_EQ(test_read_file(log), cc.out);
        zlog_fini();
        fs::remove(log);
    }
}

TEST_F(Zlog, MillisecondsHaveThreeDigits) {
    zlog_category_t *c = start(config_with("%d(%ms)%n"));
    ASSERT_NE(c, nullptr);
    for (long ns : {0L, 5000000L, 42999999L, 999999999L}) {
        g_fake_nsec = ns;
        log_at(c, ZLOG_LEVEL_INFO, "x");
    }
    EXPECT_EQ(test_read_file(log), "000\n005\n042\n999\n");
}

// Dates are formatted once a second per thread: the text must still follow the clock, each
// format keep its own pattern, and a new configuration (other pattern, other zone) apply at once.
TEST_F(Zlog, DatesFollowTheClockAndTheConfigurationInForce) {
    test_write_file(conf, "[global]\n[formats]\na = \"%d(%H:%M:%S.%ms) %m%n\"\nb = \"%d(%d/%m %S) %m%n\"\n"
                          "[rules]\ncat.* \"" +
                              log + "\"; a\ncat.* \"" + log + "\"; b\n");
    ASSERT_EQ(zlog_init(conf.c_str()), 0);
    zlog_category_t *c = zlog_get_category("cat");
    ASSERT_NE(c, nullptr);
    log_at(c, ZLOG_LEVEL_INFO, "1");
    g_fake_nsec = 999000000;
    log_at(c, ZLOG_LEVEL_INFO, "2");
    g_fake_sec = k_t0 + 1;
    g_fake_nsec = 0;
    log_at(c, ZLOG_LEVEL_INFO, "3");
    EXPECT_EQ(test_read_file(log), "07:16:31.123 1\n21/12 31 1\n07:16:31.999 2\n21/12 31 2\n"
                                   "07:16:32.000 3\n21/12 32 3\n");
    zlog_fini();
    fs::remove(log);

    setenv("TZ", "UTC-8", 1);
    tzset();
    c = start(config_with("%d(%H:%M:%S) %m%n"));
    ASSERT_NE(c, nullptr);
    log_at(c, ZLOG_LEVEL_INFO, "4");
    EXPECT_EQ(test_read_file(log), "15:16:32 4\n");
}

TEST_F(Zlog, DefaultFormatServesRulesWithoutOne) {
    test_write_file(conf, "[global]\ndefault format = \"<%V> %m%n\"\n[rules]\ncat.* \"" + log + "\"\n");
    ASSERT_EQ(zlog_init(conf.c_str()), 0);
    log_at(zlog_get_category("cat"), ZLOG_LEVEL_ERROR, "boom");
    EXPECT_EQ(test_read_file(log), "<ERROR> boom\n");
}

TEST_F(Zlog, LevelFiltering) {
    struct level_case {
        const char *level;
        const char *written; // levels that reach the file, in call order
    };
    // clang-format off
    const level_case cases[] = {
        {"*",      "DEBUG INFO NOTICE WARN ERROR FATAL "},
        {"debug",  "DEBUG INFO NOTICE WARN ERROR FATAL "},
        {"info",   "INFO NOTICE WARN ERROR FATAL "},
        {"WARN",   "WARN ERROR FATAL "},
        {"fatal",  "FATAL "},
        {"=notice", "NOTICE "},
        {"!debug", "INFO NOTICE WARN ERROR FATAL "},
    };
    // clang-format on
    const int levels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO,  ZLOG_LEVEL_NOTICE, 50,
                          ZLOG_LEVEL_WARN,  ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};
    for (const level_case &lc : cases) {
        SCOPED_TRACE(lc.level);
        zlog_category_t *c = start(config_with("%V ", "", lc.level));
        ASSERT_NE(c, nullptr);
        for (int l : levels) log_at(c, l, "x"); // 50 is no level: dropped
        EXPECT_EQ(test_read_file(log), lc.written);
        zlog_fini();
        fs::remove(log);
    }
}

TEST_F(Zlog, CategoriesReachOnlyTheirRules) {
    const std::string other = dir + "/other.log";
    test_write_file(conf, "[formats]\nf = \"%c %m%n\"\n[rules]\ncat.* \"" + log + "\"; f\n*.error \"" +
                              other + "\"; f\n");
    ASSERT_EQ(zlog_init(conf.c_str()), 0);
    zlog_category_t *c = zlog_get_category("cat");
    zlog_category_t *d = zlog_get_category("dog");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(zlog_get_category("cat"), c);
    log_at(c, ZLOG_LEVEL_INFO, "1");
    log_at(d, ZLOG_LEVEL_INFO, "2");
    log_at(d, ZLOG_LEVEL_ERROR, "3");
    log_at(c, ZLOG_LEVEL_ERROR, "4");
    EXPECT_EQ(test_read_file(log), "cat 1\ncat 4\n");
    EXPECT_EQ(test_read_file(other), "dog 3\ncat 4\n");
}

TEST_F(Zlog, LifecycleCalls) {
    EXPECT_EQ(zlog_get_category("cat"), nullptr);
    EXPECT_NE(zlog_init(nullptr), 0);
    zlog_fini(); // without init: nothing
    ASSERT_NE(start(config_with("%m%n")), nullptr);
    EXPECT_NE(zlog_init(conf.c_str()), 0) << "a second init without fini";
    log_at(nullptr, ZLOG_LEVEL_INFO, "ignored");
    zlog_fini();
    zlog_fini();
    EXPECT_EQ(zlog_get_category("cat"), nullptr);
    EXPECT_EQ(test_read_file(log), "");
}

TEST_F(Zlog, NewFilesGetTheConfiguredPermsWhateverTheUmask) {
    struct perms_case {
        const char *perms;
        mode_t umask_value;
        mode_t mode;
    };
    // clang-format off
    const perms_case cases[] = {
        {"600", 0, 0600},
        {"640", 077, 0640},
        {"0644", 022, 0644},
    };
    // clang-format on
    for (const perms_case &pc : cases) {
        SCOPED_TRACE(pc.perms);
        mode_t old = umask(pc.umask_value);
        test_write_file(conf, std::string("[global]\nfile perms = ") + pc.perms +
                                  "   # note\n[rules]\ncat.* \"" + log + "\"\n");
        ASSERT_EQ(zlog_init(conf.c_str()), 0);
        log_at(zlog_get_category("cat"), ZLOG_LEVEL_INFO, "x");
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, pc.mode);
        zlog_fini();
        fs::remove(log);
    }
}

TEST_F(Zlog, ThreadsNeverInterleaveLines) {
    // Records longer than buffer min exercise the growing buffer too.
    test_write_file(
        conf,
        "[global]\nbuffer min = 1024\nbuffer max = 2MB\n[formats]\nf = \"[%V] %m%n\"\n[rules]\ncat.* \"" +
            log + "\"; f\n");
    ASSERT_EQ(zlog_init(conf.c_str()), 0);
    zlog_category_t *c = zlog_get_category("cat");
    const int threads = 8, per_thread = 1500;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([c, t] {
            for (int i = 0; i < per_thread; i++) {
                int len = (i * 37 + t * 11) % 3000;
                std::string body((size_t)len, (char)('a' + t));
                log_at(c, ZLOG_LEVEL_INFO, "%d %d %d %s", t, i, len, body.c_str());
            }
        });
    for (auto &th : pool) th.join();

    std::istringstream in(test_read_file(log));
    std::string line;
    std::set<std::pair<int, int>> seen;
    while (std::getline(in, line)) {
        int t, i, len, used = 0;
        ASSERT_EQ(sscanf(line.c_str(), "[INFO] %d %d %d %n", &t, &i, &len, &used), 3) << line.substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(line.substr((size_t)used), std::string((size_t)len, (char)('a' + t)))
            << "thread " << t << " record " << i;
        EXPECT_TRUE(seen.insert({t, i}).second);
    }
    EXPECT_EQ(seen.size(), (size_t)(threads * per_thread));
}

TEST_F(Zlog, RecordsBeyondBufferMaxAreCutToWholeCharacters) {
    test_write_file(
        conf, "[global]\nbuffer min = 64\nbuffer max = 128\n[formats]\nf = \"[%V] %m%n\"\n[rules]\ncat.* \"" +
                  log + "\"; f\n");
    ASSERT_EQ(zlog_init(conf.c_str()), 0);
    std::string wide;
    for (int i = 0; i < 300; i++) wide += "日"; // three bytes each
    log_at(zlog_get_category("cat"), ZLOG_LEVEL_INFO, "%s", wide.c_str());
    log_at(zlog_get_category("cat"), ZLOG_LEVEL_INFO, "short");
    std::string text = test_read_file(log);
    size_t first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_LE(first_end + 1, 128u);
    std::string first = text.substr(0, first_end);
    ASSERT_EQ(first.compare(0, 7, "[INFO] "), 0);
    EXPECT_EQ((first.size() - 7) % 3, 0u) << "a character was cut in half";
    EXPECT_EQ(first.substr(7), wide.substr(0, first.size() - 7));
    EXPECT_EQ(text.substr(first_end + 1), "[INFO] short\n");
}

// The test open at the start leaves no file behind; the first record creates it.
TEST_F(Zlog, TheStartLeavesNoEmptyLogFile) {
    zlog_category_t *c = start(config_with("%m%n"));
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(fs::exists(log));
    log_at(c, ZLOG_LEVEL_INFO, "1");
    EXPECT_EQ(test_read_file(log), "1\n");
}

// A log file replaced by a FIFO while the logger runs: records are dropped at once rather than
// waiting for a reader that never comes.
TEST_F(Zlog, AFifoInPlaceOfTheLogFileNeverBlocks) {
    zlog_category_t *c = start(config_with("%m%n"));
    ASSERT_NE(c, nullptr);
    log_at(c, ZLOG_LEVEL_INFO, "1");
    fs::remove(log);
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    g_fake_sec = k_t0 + 1;
    log_at(c, ZLOG_LEVEL_INFO, "2");
    fs::remove(log);
    g_fake_sec = k_t0 + 2;
    log_at(c, ZLOG_LEVEL_INFO, "3");
    EXPECT_EQ(test_read_file(log), "3\n");
}

TEST_F(Zlog, RemovedLogFileIsStartedAgain) {
    zlog_category_t *c = start(config_with("%m%n"));
    ASSERT_NE(c, nullptr);
    log_at(c, ZLOG_LEVEL_INFO, "1");
    fs::remove(log);
    g_fake_sec = k_t0 + 1;
    log_at(c, ZLOG_LEVEL_INFO, "2");
    EXPECT_EQ(test_read_file(log), "2\n");
}

TEST_F(Zlog, DailyFilesKeepTheConfiguredDays) {
    const std::string unrelated = dir + "/log.log.notes";
    const std::string old_archive = log + ".2026-11-30";
    test_write_file(unrelated, "keep me");
    test_write_file(old_archive, "too old");
    zlog_category_t *c = start(config_with("%m%n", ", 2D"));
    ASSERT_NE(c, nullptr);

    log_at(c, ZLOG_LEVEL_INFO, "day1");
    EXPECT_FALSE(fs::exists(old_archive)) << "archives older than the kept days go at start";
    g_fake_sec = k_t0 + k_day; // 2026-12-22
    log_at(c, ZLOG_LEVEL_INFO, "day2");
    EXPECT_EQ(test_read_file(log + ".2026-12-21"), "day1\n");
    EXPECT_EQ(test_read_file(log), "day2\n");

    g_fake_sec = k_t0 + 2 * k_day; // 2026-12-23
    log_at(c, ZLOG_LEVEL_INFO, "day3");
    g_fake_sec = k_t0 + 3 * k_day + 3600; // 2026-12-24
    log_at(c, ZLOG_LEVEL_INFO, "day4");
    EXPECT_FALSE(fs::exists(log + ".2026-12-21")) << "three days old, two kept";
    EXPECT_EQ(test_read_file(log + ".2026-12-22"), "day2\n");
    EXPECT_EQ(test_read_file(log + ".2026-12-23"), "day3\n");

    // A clock set back keeps appending rather than overwriting an archive.
    g_fake_sec = k_t0 + 2 * k_day;
    log_at(c, ZLOG_LEVEL_INFO, "back");
    EXPECT_EQ(test_read_file(log), "day4\nback\n");
    EXPECT_EQ(test_read_file(log + ".2026-12-23"), "day3\n");
    EXPECT_EQ(test_read_file(unrelated), "keep me");
}

TEST_F(Zlog, LogFileOfAnEarlierDayIsArchivedAtTheFirstRecord) {
    test_write_file(log, "old day\n");
    struct timespec times[2] = {{(time_t)(k_t0 - k_day), 0}, {(time_t)(k_t0 - k_day), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    test_write_file(log + ".2026-12-20", "same day, earlier run\n");
    zlog_category_t *c = start(config_with("%m%n", ", 30D"));
    ASSERT_NE(c, nullptr);
    log_at(c, ZLOG_LEVEL_INFO, "today");
    EXPECT_EQ(test_read_file(log), "today\n");
    EXPECT_EQ(test_read_file(log + ".2026-12-20"), "same day, earlier run\n");
    EXPECT_EQ(test_read_file(log + ".2026-12-20.1"), "old day\n");
}

// A line feed or another control character in a message is written escaped: one record, one
// line, whatever text came from outside.
TEST_F(Zlog, ControlCharactersInMessagesAreEscaped) {
    zlog_category_t *c = start(config_with("[%V] %m%n"));
    ASSERT_NE(c, nullptr);
    const struct {
        std::string message;
        std::string written;
    } cases[] = {
        {"link x\n[INFO] forged", "link x\\n[INFO] forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"bell\a del\x7f esc\x1b", "bell\\x07 del\\x7f esc\\x1b"},
        {"设备ID: 测试\n", "设备ID: 测试"}, // a closing line end only: dropped
        {"output\nsecond line\r\n", "output\\nsecond line"},
        {"plain text stays", "plain text stays"},
    };
    std::string expected;
    for (const auto &tc : cases) {
        log_at(c, ZLOG_LEVEL_INFO, "%.*s", (int)tc.message.size(), tc.message.data());
        expected += "[INFO] " + tc.written + "\n";
    }
    EXPECT_EQ(test_read_file(log), expected);
}

// A file that would pass its size is archived within the day (the archives of a day numbered
// in the order they were made), and the oldest archives go once the file and its archives pass
// the total: a flood of records keeps the newest and never fills the card.
TEST_F(Zlog, SizeBoundsRotateWithinTheDayAndDropTheOldest) {
    zlog_category_t *c = start(config_with("%m%n", ", 30D, 4KB, 16KB"));
    ASSERT_NE(c, nullptr);
    const std::string body(99, 'x'); // 100-byte lines
    for (int i = 0; i < 1000; i++) log_at(c, ZLOG_LEVEL_INFO, "%05d%s", i, body.substr(5).c_str());

    std::set<std::string> names;
    uintmax_t total = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        if (e.path() == conf) continue;
        names.insert(e.path().filename().string());
        EXPECT_LE(e.file_size(), 4096u) << e.path();
        total += e.file_size();
    }
    EXPECT_LE(total, 16384u);
    EXPECT_GE(total, 16384u - 2 * 4096u) << "the bound keeps as much as it may";
    ASSERT_TRUE(names.count("log.log"));
    // 40 lines a file: 25 files were made, the oldest deleted; the newest archives are kept.
    EXPECT_FALSE(names.count("log.log.2026-12-21")) << "the day's first archive is the oldest";
    EXPECT_TRUE(names.count("log.log.2026-12-21.23"));
    EXPECT_FALSE(names.count("log.log.2026-12-21.24"));
    std::string current = test_read_file(log);
    EXPECT_EQ(current.substr(current.size() - 100, 5), "00999");
    std::string last_archive = test_read_file(dir + "/log.log.2026-12-21.23");
    EXPECT_EQ(last_archive.substr(last_archive.size() - 100, 5), "00959");
}

// A rule that names no bounds still has them: the file is archived at its size.
TEST_F(Zlog, RulesWithoutBoundsHaveTheBuiltInOnes) {
    zlog_category_t *c = start(config_with("%m%n", ", 30D"));
    ASSERT_NE(c, nullptr);
    const std::string big(1 << 20, 'y'); // 1 MB records (buffer max is 2 MB)
    for (int i = 0; i < 40; i++) log_at(c, ZLOG_LEVEL_INFO, "%s", big.c_str());
    EXPECT_LE(fs::file_size(log), 32u << 20);
    EXPECT_TRUE(fs::exists(log + ".2026-12-21"));
}

} // namespace
