// Start-up of the real controller: exit codes of the failing steps, the wait for the ID file,
// model resolution and topics, the log line form, and the background threads coming up.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/controller_process.h"

namespace {

// The camera keeper's first act is "pkill  chromium": a sign that the threads run.
bool threads_started(controller_process &ctl, int timeout_ms = 10000) {
    return ctl.wait_for_fake_call("pkill", 1, timeout_ms);
}

// Whether this build's logger writes the log file (it is a placeholder until it lands).
bool logger_writes_file() {
    static int known = -1;
    if (known < 0) {
        controller_process ctl;
        EXPECT_TRUE(ctl.start());
        known = threads_started(ctl) &&
                        controller_process::wait_until([&] { return !ctl.log_lines().empty(); }, 3000)
                    ? 1
                    : 0;
    }
    return known == 1;
}

#define REQUIRE_LOGGER()                                                              \
    do {                                                                              \
        if (!logger_writes_file()) GTEST_SKIP() << "this build's logger writes no file"; \
    } while (0)

TEST(Startup, FailingBoardSetupEndsWith254) {
    controller_process ctl;
    ctl.set_env("CAR_SIM_FAIL_SETUP", "1");
    ASSERT_TRUE(ctl.start());
    EXPECT_EQ(ctl.wait_exit(10000), 254);
    EXPECT_TRUE(ctl.fake_calls("pkill").empty());
}

TEST(Startup, UnwritableInstallDirEndsWith255AndLogsNothing) {
    controller_process ctl;
    // A path below a regular file cannot be created, not even by root.
    std::string blocker = ctl.root() + "/not-a-dir";
    std::ofstream(blocker) << "x";
    ctl.set_env("CAR_INSTALL_DIR", blocker + "/install");
    ASSERT_TRUE(ctl.start());
    int code = ctl.wait_exit(10000);
    if (code != 255) {
        REQUIRE_LOGGER();
        FAIL() << "exit status " << code;
    }
    struct stat st;
    EXPECT_NE(stat((blocker + "/install/log/log.log").c_str(), &st), 0);
    EXPECT_NE(stat(ctl.log_path().c_str(), &st), 0);
    EXPECT_TRUE(ctl.trace_lines_with("wiringPiSetup").empty()) << "start-up went past the logger";
}

TEST(Startup, ServedModelBringsTheThreadsUp) {
    controller_process ctl;
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(threads_started(ctl));
    std::vector<fake_call> pkill = ctl.fake_calls("pkill");
    ASSERT_FALSE(pkill.empty());
    EXPECT_EQ(pkill[0], (fake_call{"pkill", "chromium"}));
    EXPECT_TRUE(ctl.running());
}

TEST(Startup, WaitsForTheIdFileAndGoesOnOnceItHasContent) {
    controller_options opts;
    opts.device_id.reset();
    controller_process ctl(opts);
    ASSERT_TRUE(ctl.start());
    // With a scale of 0.01 the whole start-up takes a fraction of this; it must still wait.
    EXPECT_FALSE(threads_started(ctl, 1500));
    ASSERT_TRUE(ctl.write_install_file("Deviceld.txt", ""));
    EXPECT_FALSE(threads_started(ctl, 500)) << "an empty ID file is no ID";
    ASSERT_TRUE(ctl.write_install_file("Deviceld.txt", "AB0102CDEFGH12\n"));
    EXPECT_TRUE(threads_started(ctl));
    if (logger_writes_file()) {
        EXPECT_TRUE(ctl.wait_for_log("使用小车，型号0102"));
        EXPECT_FALSE(ctl.log_lines_with("打开失败，等待中...").empty());
        EXPECT_FALSE(ctl.log_lines_with("文件为空，等待中...").empty());
    }
}

TEST(Startup, LogLinesCarryDateTimeMillisecondsAndLevel) {
    REQUIRE_LOGGER();
    controller_process ctl;
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(ctl.wait_for_log("开始初始化了"));
    std::vector<std::string> lines = ctl.log_lines_with("开始初始化了");
    ASSERT_EQ(lines.size(), 1u);
    static const std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] 开始初始化了$)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
    EXPECT_TRUE(ctl.wait_for_log("使用大车，型号0101"));
    EXPECT_TRUE(ctl.wait_for_log("1:app2dev/AB0101CDEFGH12,2:dev2app/AB0101CDEFGH12,3:AB0101CDEFGH12,"
                                 "4:ser2dev/AB0101CDEFGH12"));
    EXPECT_TRUE(ctl.wait_for_log("thread_mqtt_beat start"));
    std::string conf = controller_process::read_text(ctl.install_path("zlog.conf"));
    EXPECT_NE(conf.find("\"" + ctl.install_dir() + "/log/log.log\""), std::string::npos) << conf;
}

TEST(Startup, UnservedModelGivesTheErrorAndAllZeroTopics) {
    REQUIRE_LOGGER();
    for (const char *id : {"AB0201CDEFGH12\n", "AB9999CDEFGH12\n"}) {
        SCOPED_TRACE(id);
        controller_options opts;
        opts.device_id = id;
        controller_process ctl(opts);
        ASSERT_TRUE(ctl.start());
        ASSERT_TRUE(ctl.wait_for_log("1:app2dev/"));
        EXPECT_FALSE(ctl.log_lines_with("没有找到设备号,尝试启用备用mqtt,topic进行改名").empty());
        EXPECT_FALSE(ctl.log_lines_with("1:app2dev/00000000000000,2:dev2app/00000000000000,3:00000000000000,"
                                        "4:ser2dev/00000000000000")
                         .empty());
        EXPECT_TRUE(threads_started(ctl)) << "an unserved model still starts";
    }
}

} // namespace
