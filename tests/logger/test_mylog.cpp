// The controller's log: its configuration file, directories, records and start-up failures.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/logger/mylog.h"
#include "modules/settings/settings.h"
#include "platform/zlog/zlog_test.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

void fake_now(struct timespec *ts) {
    ts->tv_sec = 1797837391; // 2026-12-21 07:16:31 UTC
    ts->tv_nsec = 123456789;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The built-in configuration for the default install directory, line by line.
const char *const k_default_config[] = {
    "[global]",
    "strict init = true",
    "buffer min = 1024",
    "buffer max = 2MB",
    "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"",
    "file perms = 600              # 设置文件权限",
    "",
    "[formats]",
    "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"",
    "",
    "[rules]",
    "# 日志文件路径，30天轮询，自动创建目录",
    "my_log.*    \"/home/orangepi/car/master/log/log.log\", 30D; millisecond",
};

class Mylog : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch.ok());
        dir = scratch.path();
        use_install_dir(dir);
        setenv("TZ", "UTC0", 1);
        tzset();
        zlog_test_set_now(fake_now);
    }
    void TearDown() override {
        my_log_close();
        zlog_test_set_now(nullptr);
        unsetenv("CAR_INSTALL_DIR");
        settings_load();
    }
    void use_install_dir(const std::string &d) {
        setenv("CAR_INSTALL_DIR", d.c_str(), 1);
        settings_load();
    }
    std::string conf() const { return dir + "/zlog.conf"; }
    std::string log() const { return dir + "/log/log.log"; }
    harness_scratch_dir scratch{"mylog-test"};
    std::string dir;
};

TEST(MylogConfig, BuiltInTextIsThe380Bytes) {
    std::string expected;
    for (const char *line : k_default_config) expected += std::string(line) + "\n";
    std::string text = mylog_config_text("/home/orangepi/car/master/log/log.log");
    EXPECT_EQ(text.size(), 380u);
    EXPECT_EQ(lines_of(text).size(), 13u);
    EXPECT_EQ(text, expected);
}

TEST_F(Mylog, MissingConfigIsWrittenWithTheInstallDirInItsRule) {
    CaptureStdout();
    EXPECT_EQ(logconf_create(), 0);
    EXPECT_EQ(GetCapturedStdout(), "zlog.conf has been created.\n");

    std::vector<std::string> lines = lines_of(test_read_file(conf()));
    ASSERT_EQ(lines.size(), 13u);
    for (size_t i = 0; i < 12; i++) EXPECT_EQ(lines[i], k_default_config[i]) << "line " << i + 1;
    EXPECT_EQ(lines[12], "my_log.*    \"" + dir + "/log/log.log\", 30D; millisecond");
    EXPECT_EQ(test_read_file(conf()).back(), '\n');
}

TEST_F(Mylog, ExistingConfigIsLeftAlone) {
    test_write_file(conf(), "not a zlog configuration");
    CaptureStdout();
    EXPECT_EQ(logconf_create(), 0);
    EXPECT_EQ(GetCapturedStdout(), "zlog.conf already exists.\n");
    EXPECT_EQ(test_read_file(conf()), "not a zlog configuration");
}

TEST_F(Mylog, LogDirectoriesAreCreatedWithMode0755) {
    mode_t old = umask(077);
    std::string path = dir + "/a/b/c/log.log";
    EXPECT_EQ(create_log_dir_if_not_exist(path.c_str()), 0);
    umask(old);
    for (const char *sub : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(mode_of(dir + sub), 0755u) << sub;
    EXPECT_FALSE(fs::exists(path)) << "the log file itself is not a directory to make";
    EXPECT_EQ(create_log_dir_if_not_exist(path.c_str()), 0) << "existing directories are fine";
    EXPECT_EQ(create_log_dir_if_not_exist((dir + "/trailing/").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir + "/trailing")) << "a final slash is followed by nothing";
}

TEST_F(Mylog, DirectoryUnderAFileFails) {
    test_write_file(dir + "/file", "x");
    CaptureStderr();
    EXPECT_EQ(create_log_dir_if_not_exist((dir + "/file/sub/log.log").c_str()), -1);
    EXPECT_EQ(GetCapturedStderr(), "Failed to create directory: " + dir + "/file/\n");
}

TEST_F(Mylog, InitLogsEveryLevelInTheMillisecondForm) {
    CaptureStdout();
    ASSERT_EQ(mylog_init(), 0);
    EXPECT_EQ(GetCapturedStdout(), "zlog.conf has been created.\n");
    EXPECT_EQ(mode_of(dir + "/log"), 0755u);

    my_zlog_debug("drive %d %d", 1, 50);
    my_zlog_info("info");
    my_zlog_notice("notice");
    my_zlog_warn("warn %s", "x");
    my_zlog_error("error");
    my_zlog_fatal("fatal");
    my_zlog_info("still running after fatal");

    EXPECT_EQ(test_read_file(log()), "2026-12-21 07:16:31.123 [INFO] 日志初始化成功\n"
                                     "2026-12-21 07:16:31.123 [DEBUG] drive 1 50\n"
                                     "2026-12-21 07:16:31.123 [INFO] info\n"
                                     "2026-12-21 07:16:31.123 [NOTICE] notice\n"
                                     "2026-12-21 07:16:31.123 [WARN] warn x\n"
                                     "2026-12-21 07:16:31.123 [ERROR] error\n"
                                     "2026-12-21 07:16:31.123 [FATAL] fatal\n"
                                     "2026-12-21 07:16:31.123 [INFO] still running after fatal\n");
    EXPECT_EQ(mode_of(log()), 0600u);
}

TEST_F(Mylog, CallsPassTheLoggingModulesOwnLocation) {
    test_write_file(conf(),
                    "[formats]\nloc = \"%F %U %L %V %m%n\"\n[rules]\nmy_log.* \"" + log() + "\"; loc\n");
    CaptureStdout();
    ASSERT_EQ(mylog_init(), 0);
    GetCapturedStdout();
    struct call_case {
        void (*call)(const char *, ...);
        const char *func;
        const char *level;
    };
    // clang-format off
    const call_case cases[] = {
        {my_zlog_debug,  "my_zlog_debug",  "DEBUG"},
        {my_zlog_info,   "my_zlog_info",   "INFO"},
        {my_zlog_notice, "my_zlog_notice", "NOTICE"},
        {my_zlog_warn,   "my_zlog_warn",   "WARN"},
        {my_zlog_error,  "my_zlog_error",  "ERROR"},
        {my_zlog_fatal,  "my_zlog_fatal",  "FATAL"},
    };
    // clang-format on
    for (const call_case &cc : cases) {
        cc.call("a");
        cc.call("b");
    }
    std::vector<std::string> lines = lines_of(test_read_file(log()));
    ASSERT_EQ(lines.size(), 13u);
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(cases[i].func);
        char file[64], func[64], level[16], msg[16];
        long line_a, line_b;
        ASSERT_EQ(
            sscanf(lines[1 + 2 * i].c_str(), "%63s %63s %ld %15s %15s", file, func, &line_a, level, msg), 5);
        EXPECT_STREQ(file, "modules/logger/mylog");
        EXPECT_STREQ(func, cases[i].func);
        EXPECT_STREQ(level, cases[i].level);
        EXPECT_STREQ(msg, "a");
        ASSERT_EQ(sscanf(lines[2 + 2 * i].c_str(), "%*s %*s %ld", &line_b), 1);
        EXPECT_EQ(line_a, line_b) << "a fixed line, whoever calls";
        EXPECT_GT(line_a, 0);
    }
}

TEST_F(Mylog, CallsBeforeInitAndAfterCloseAreDropped) {
    // Formatting this would read through a wild pointer: a dropped call must not format.
    const char *wild = reinterpret_cast<const char *>(16);
    CaptureStdout();
    CaptureStderr();
    my_zlog_error("%s", wild);
    my_zlog_fatal("before init");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");

    CaptureStdout();
    ASSERT_EQ(mylog_init(), 0);
    GetCapturedStdout();
    my_zlog_info("while open");
    my_log_close();
    my_log_close();
    CaptureStdout();
    CaptureStderr();
    my_zlog_warn("%s", wild);
    my_zlog_info("after close");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(test_read_file(log()), "2026-12-21 07:16:31.123 [INFO] 日志初始化成功\n"
                                     "2026-12-21 07:16:31.123 [INFO] while open\n");
}

TEST_F(Mylog, StartupFailuresReportOnStandardError) {
    struct failure_case {
        const char *what;
        void (*prepare)(const std::string &dir); // lays out the install directory
        const char *install_sub;                 // install dir below the temporary one
        int result;
        std::string stderr_text; // contained in what standard error shows
    };
    const failure_case cases[] = {
        {"install dir under a file", [](const std::string &d) { test_write_file(d + "/plainfile", "x"); },
         "/plainfile/sub", 1, "Failed to create zlog.conf: Not a directory\n"},
        {"log is a file", [](const std::string &d) { test_write_file(d + "/log", "x"); }, "", 2,
         "Failed to create directory: " + dir + "/log/\nFailed to create log directory\n"},
    };
    for (const failure_case &fc : cases) {
        SCOPED_TRACE(fc.what);
        for (const char *leftover : {"/log", "/zlog.conf", "/plainfile"}) fs::remove_all(dir + leftover);
        fc.prepare(dir);
        use_install_dir(dir + fc.install_sub);

        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(mylog_init(), fc.result);
        std::string err = GetCapturedStderr();
        GetCapturedStdout();
        EXPECT_NE(err.find(fc.stderr_text), std::string::npos) << err;
        my_zlog_info("dropped: no category is held");
        EXPECT_FALSE(fs::is_regular_file(log()));
    }
}

// A second start while the log is open fails without taking the good file for damaged.
TEST_F(Mylog, SecondStartLeavesTheConfigurationAlone) {
    CaptureStdout();
    CaptureStderr();
    ASSERT_EQ(mylog_init(), 0);
    EXPECT_EQ(logprject_Init(), -2);
    std::string err = GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_NE(err.find("zlog init failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot be used"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(conf() + ".bad"));
    EXPECT_EQ(test_read_file(conf()), mylog_config_text(log()));
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A configuration that cannot be used (cut short by a power cut, emptied, rejected) or that
// would cripple the log (a file that cannot be opened, a FIFO whose open would wait for ever,
// buffers that would take a gigabyte) does not stop the start: it is kept aside, the built-in
// one takes its place, and the log is written.
TEST_F(Mylog, DamagedConfigurationIsReplacedByTheBuiltInOne) {
    const std::string good = mylog_config_text(log());
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"cut 8 bytes short", good.substr(0, good.size() - 8)},
        {"cut before the rule", good.substr(0, good.find("my_log.*"))},
        {"empty", ""},
        {"rejected", "[rules]\nmy_log.* nowhere\n"},
        {"a file that cannot be opened", replaced(good, log(), dir + "/missing/log.log")},
        {"a FIFO for a file", replaced(good, log(), fifo)},
        {"buffers of 1 GB", replaced(replaced(good, "buffer min = 1024", "buffer min = 1GB"),
                                     "buffer max = 2MB", "buffer max = 1GB")},
        {"a buffer min of 1 MB", replaced(good, "buffer min = 1024", "buffer min = 1MB")},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        ASSERT_NE(tc.text, good);
        my_log_close();
        fs::remove_all(dir + "/log");
        fs::remove(conf() + ".bad");
        test_write_file(conf(), tc.text);
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(mylog_init(), 0);
        std::string err = GetCapturedStderr();
        GetCapturedStdout();
        EXPECT_NE(err.find("zlog.conf cannot be used: moved to " + conf() + ".bad"), std::string::npos)
            << err;
        EXPECT_EQ(test_read_file(conf()), good);
        EXPECT_EQ(test_read_file(conf() + ".bad"), tc.text);
        EXPECT_NE(test_read_file(log()).find("[INFO] 日志初始化成功\n"), std::string::npos);
        for (const auto &e : fs::directory_iterator(dir)) {
            std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "zlog.conf" || name == "zlog.conf.bad" || name == "log" || name == "fifo")
                << "left behind: " << name;
        }
    }
}

} // namespace
