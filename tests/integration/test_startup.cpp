// Start-up of the real controller: exit codes of the failing steps, the wait for the ID file,
// model resolution and topics, the log line form, and the background threads coming up.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/controller_process.h"
#include "tests/support/loopback_http.h"
#include "tests/support/vehicle_test.h"

namespace {

// The camera keeper's first act is "pkill  chromium": a sign that the threads run.
bool threads_started(controller_process &ctl, int timeout_ms = 30000) {
    return ctl.wait_for_fake_call("pkill", 1, timeout_ms);
}

TEST(Startup, FailingBoardSetupEndsWith254) {
    controller_process ctl;
    ctl.set_env("CAR_SIM_FAIL_SETUP", "1");
    ASSERT_TRUE(ctl.start());
    EXPECT_EQ(ctl.wait_exit(10000), 254);
    EXPECT_EQ(ctl.log_lines_with("[FATAL] WiringPi setup failed!").size(), 1u);
    EXPECT_TRUE(ctl.log_lines_with("开始初始化了").empty()) << "start-up went past the board";
    EXPECT_TRUE(ctl.fake_calls("pkill").empty());
}

TEST(Startup, UnwritableInstallDirEndsWith255AndLogsNothing) {
    controller_process ctl;
    // A path below a regular file cannot be created, not even by root.
    std::string blocker = ctl.root() + "/not-a-dir";
    std::ofstream(blocker) << "x";
    ctl.set_env("CAR_INSTALL_DIR", blocker + "/install");
    ASSERT_TRUE(ctl.start());
    EXPECT_EQ(ctl.wait_exit(10000), 255);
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
    EXPECT_TRUE(ctl.wait_for_log("使用小车，型号0102"));
    EXPECT_FALSE(ctl.log_lines_with("打开失败，等待中...").empty());
    EXPECT_FALSE(ctl.log_lines_with("文件为空，等待中...").empty());
}

TEST(Startup, LogLinesCarryDateTimeMillisecondsAndLevel) {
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

// Monotonic times (ns) of the trace lines holding text.
std::vector<int64_t> trace_times(const controller_process &ctl, const std::string &text) {
    std::vector<int64_t> times;
    for (const std::string &line : ctl.trace_lines_with(text))
        times.push_back(strtoll(line.c_str(), nullptr, 10));
    return times;
}

TEST(Startup, WatchdogStopsAboutHalfASecondAfterStartAndEveryTickAfter) {
    controller_process ctl; // model 0101: a stop writes the drive's neutral value first
    ASSERT_TRUE(ctl.start());
    const std::string stop_write = " pwmWrite 21 75";
    // The hardware PWM set-up of the model's init comes before the 10 s (scaled) pause.
    ASSERT_TRUE(ctl.wait_for_trace(" pwmSetRange "));
    std::vector<int64_t> setup = trace_times(ctl, " pwmSetRange ");
    int64_t init_end = setup.back();
    auto stops = [&] {
        std::vector<int64_t> out;
        for (int64_t t : trace_times(ctl, stop_write))
            if (t - init_end > 50000000LL) out.push_back(t);
        return out;
    };
    ASSERT_TRUE(controller_process::wait_until([&] { return stops().size() >= 8; }, 15000));
    std::vector<int64_t> s = stops();
    // Pause (100 ms scaled) plus five 100 ms ticks: never earlier than that.
    EXPECT_GE(s[0] - init_end, 550000000LL);
    EXPECT_LT(s[0] - init_end, 5000000000LL);
    // A stop on every 100 ms tick, not faster; and not much slower on the whole.
    expect_stops_no_faster_than_the_period(s);
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < s.size(); i++) gaps.push_back(s[i] - s[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 1000000000LL);
}

TEST(Startup, RemoteConfigurationIsFetchedAndApplied) {
    loopback_http server(R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":0.29}})");
    controller_process ctl;
    ctl.set_env("CAR_FETCH_CONFIG_AT_START", "1");
    ctl.set_env("CAR_CONFIG_SERVER_HOST", server.host());
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(threads_started(ctl));
    std::vector<loopback_http::request> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"device_id":"AB0101CDEFGH12"})");
    EXPECT_TRUE(ctl.wait_for_log("g_shot_speed_value: 0.29"));
}

TEST(Startup, ConfigurationServerDownDoesNotStopStartUp) {
    controller_process ctl;
    ctl.set_env("CAR_FETCH_CONFIG_AT_START", "1");
    ctl.set_env("CAR_CONFIG_SERVER_HOST", "127.0.0.1:" + std::to_string(loopback_http::closed_port()));
    ASSERT_TRUE(ctl.start());
    EXPECT_TRUE(threads_started(ctl));
    EXPECT_TRUE(ctl.wait_for_output("curl_easy_perform() failed"));
    EXPECT_TRUE(ctl.running());
}

} // namespace
