// The camera page: the browser command through su, the browser check and the window reloads.
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/identity/device.h"
#include "modules/services/media/media.h"
#include "tests/harness/harness_poll.h"
#include "tests/services/media/media_fixture.h"
#include "tests/support/processes.h"
#include "tests/support/sys_faults.h"

namespace {

const char k_browser_option[] = "--use-fake-ui-for-media-stream";

class CameraTest : public MediaTest {
  protected:
    void SetUp() override {
        MediaTest::SetUp();
        setenv("CAR_CAMERA_PAGE_BASE_DOMESTIC", "https://cam.test", 1);
        setenv("CAR_CAMERA_PAGE_BASE_OVERSEAS", "https://cam-abroad.test/", 1);
        setenv("CAR_DESKTOP_USER", "kiosk", 1);
        setenv("CAR_XAUTHORITY", "/home/kiosk/.Xauthority", 1);
        unsetenv("CAR_CAMERA_PAGE_VARIANT");
        settings_load();
    }
    void TearDown() override {
        for (const char *name : {"CAR_CAMERA_PAGE_BASE_DOMESTIC", "CAR_CAMERA_PAGE_BASE_OVERSEAS",
                                 "CAR_DESKTOP_USER", "CAR_XAUTHORITY", "CAR_CAMERA_PAGE_VARIANT"})
            unsetenv(name);
        settings_load();
        MediaTest::TearDown();
    }
    // Waits until the fakes recorded `count` calls of program (the reloads run detached).
    std::vector<fake_call> wait_calls(const std::string &program, size_t count) const {
        std::vector<fake_call> got;
        harness_wait_until(
            [&] {
                got = calls_of(program);
                return got.size() >= count;
            },
            10000, 10);
        return got;
    }
};

TEST_F(CameraTest, OpensThePageOfTheSelectedVariantForThisDevice) {
    const struct {
        const char *variant; // null: not set
        std::string address;
        // clang-format off
    } cases[] = {
        {nullptr, "https://cam.test?dev="},
        {"domestic", "https://cam.test?dev="},
        {"overseas", "https://cam-abroad.test/?dev="},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variant ? c.variant : "(default)");
        unlink(log_.c_str());
        if (c.variant) setenv("CAR_CAMERA_PAGE_VARIANT", c.variant, 1);
        else unsetenv("CAR_CAMERA_PAGE_VARIANT");
        settings_load();
        opencamsh();
        std::string address = c.address + mqtt_topic_pure_number();
        std::vector<fake_call> all = calls();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0],
                  (fake_call{"su", "-", "kiosk", "-c",
                             std::string("chromium-browser ") + k_browser_option + " '" + address + "'"}));
        EXPECT_EQ(all[1], (fake_call{"chromium-browser", k_browser_option, address}));
    }
}

TEST_F(CameraTest, VariantsOpenTheirOwnBaseAndReturnZero) {
    EXPECT_EQ(opencamsh_china(), 0);
    EXPECT_EQ(opencamsh_abroad(), 0);
    std::vector<fake_call> browsers = calls_of("chromium-browser");
    ASSERT_EQ(browsers.size(), 2u);
    EXPECT_EQ(browsers[0].back(), std::string("https://cam.test?dev=") + mqtt_topic_pure_number());
    EXPECT_EQ(browsers[1].back(), std::string("https://cam-abroad.test/?dev=") + mqtt_topic_pure_number());
}

// The device ID can be changed remotely: whatever it holds reaches the browser as part of the
// one address argument, and the user's shell runs nothing else.
TEST_F(CameraTest, DeviceIdWithQuotesAndShellCharactersStartsNothingElse) {
    const std::string c = canary_;
    // clang-format off
    const std::string ids[] = {
        "01010000'0001",
        "';: > " + c + ";'",
        "'\\'';: > " + c + ";'",
        "$(: > " + c + ")",
        "`: > " + c + "`",
        "\"; : > " + c + "; \"",
        "x' && : > " + c + " && echo '",
        "a b\tc\nd|e&f>g<h*?~!#%^()[]{}",
        "''''",
        "\\",
    };
    // clang-format on
    for (const std::string &id : ids) {
        SCOPED_TRACE(id);
        unlink(log_.c_str());
        EXPECT_EQ(camera_open_page("https://cam.test", id.c_str()), 0);
        std::vector<fake_call> all = calls();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0][0], "su");
        EXPECT_EQ(all[1], (fake_call{"chromium-browser", k_browser_option, "https://cam.test?dev=" + id}));
        EXPECT_FALSE(canary_exists());
    }
}

TEST_F(CameraTest, BrowserCheckFollowsPgrep) {
    const struct {
        const char *output; // null: pgrep cannot be found
        bool running;
        // clang-format off
    } cases[] = {
        {"4242\n", true},
        {"4242\n4243\n", true},
        {"123456789012345678901234\n", true},
        {"", false},
        {nullptr, false},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output ? c.output : "(no pgrep)");
        unlink(log_.c_str());
        if (c.output) {
            scenario("pgrep.out", c.output);
        } else {
            setenv("CAR_SIM_BIN_DIRS", dir_.c_str(), 1);
            settings_load();
        }
        EXPECT_EQ(is_browser_running(), c.running);
        if (c.output) {
            std::vector<fake_call> all = calls();
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0], (fake_call{"pgrep", "chromium"}));
        }
    }
    setenv("CAR_SIM_BIN_DIRS", CAR_TEST_FAKES_DIR, 1);
    settings_load();
}

TEST_F(CameraTest, RefreshReloadsEveryWindowWithoutLeavingZombies) {
    const struct {
        const char *search;
        std::vector<std::string> windows;
        // clang-format off
    } cases[] = {
        {"", {}},
        {"37748739\n", {"37748739"}},
        {"37748739\n41943043\n", {"37748739", "41943043"}},
        {"12;: > CANARY\n\n$(: > CANARY)\n333", {"333"}}, // only window ids reach the shell
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.search);
        unlink(log_.c_str());
        unlink((dir_ + "/xdotool.xauthority").c_str());
        std::string search = c.search;
        for (size_t at; (at = search.find("CANARY")) != std::string::npos;) search.replace(at, 6, canary_);
        scenario("xdotool-search.out", search);

        testing::internal::CaptureStdout();
        refresh_cam();
        std::string printed = testing::internal::GetCapturedStdout();

        // No child of ours is left to reap: the reloads are not our children at all.
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);

        std::vector<fake_call> all = wait_calls("xdotool", 1 + c.windows.size());
        ASSERT_EQ(all.size(), 1 + c.windows.size());
        EXPECT_EQ(all[0], (fake_call{"xdotool", "search", "--class", "chromium-browser"}));
        std::vector<fake_call> expected;
        std::string expected_printed;
        for (const std::string &w : c.windows) {
            expected.push_back({"xdotool", "windowactivate", "--sync", w, "key", "Ctrl+r"});
            expected_printed +=
                "Executing in child process: xdotool windowactivate --sync " + w + " key Ctrl+r\n";
        }
        std::vector<fake_call> reloads(all.begin() + 1, all.end());
        std::sort(reloads.begin(), reloads.end()); // detached children finish in any order
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(reloads, expected);
        EXPECT_EQ(printed, expected_printed);

        std::ifstream xauth(dir_ + "/xdotool.xauthority");
        std::string line;
        size_t lines = 0;
        while (std::getline(xauth, line)) {
            EXPECT_EQ(line, "/home/kiosk/.Xauthority");
            lines++;
        }
        EXPECT_EQ(lines, 1 + c.windows.size());
        EXPECT_FALSE(canary_exists());
    }
}

// A burst of requests (from several threads at once, worse than the one session thread) runs
// one refresh at a time, each reload waited for: no two xdotool ran together, and when the
// last request returns every call has been made and no process is left.
TEST_F(CameraTest, ABurstOfRefreshesRunsOneAtATimeAndLeavesNoProcess) {
    scenario("xdotool-search.out", "37748739\n");
    scenario("xdotool.exclusive", "");
    testing::internal::CaptureStdout();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++)
        senders.emplace_back([] {
            for (int i = 0; i < 50; i++) refresh_cam();
        });
    for (std::thread &s : senders) s.join();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls_of("xdotool").size(), 400u) << "a search and a reload for each of 200 requests";
    EXPECT_EQ(access((dir_ + "/xdotool.overlap").c_str(), F_OK), -1) << "two xdotool ran at the same time";
    EXPECT_EQ(processes_with_env("CAR_FAKE_DIR=" + dir_), 0);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    size_t lines = 0;
    for (size_t at = 0; (at = printed.find("Executing in child process: ", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 200u);
}

// A reload, a window search or a browser check that hangs is ended at its limit (5 s) and the
// call returns as after a failure. Once the hanging fake has started, the clock runs 1000 times
// as fast, so that the limit passes at once while the calls before it keep their own.
TEST_F(CameraTest, HungXToolsAndBrowserChecksAreEndedAtTheirLimit) {
    sys_faults faults;
    auto until_hung = [&](const fake_call &hung, const std::function<void()> &op) {
        faults.clock_speed(1);
        std::thread caller(op);
        // Up to a minute for the hanging fake to start on a loaded machine.
        for (int i = 0; i < 6000; i++) {
            std::vector<fake_call> all = calls();
            if (std::find(all.begin(), all.end(), hung) != all.end()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        faults.clock_speed(1000);
        caller.join();
    };
    scenario("xdotool-search.out", "37748739\n");
    scenario("xdotool-windowactivate.hang", "");
    testing::internal::CaptureStdout();
    until_hung({"xdotool", "windowactivate", "--sync", "37748739", "key", "Ctrl+r"}, refresh_cam);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Executing in child process: xdotool windowactivate --sync 37748739 key Ctrl+r\n");
    EXPECT_EQ(calls_of("xdotool").size(), 2u);
    EXPECT_TRUE(processes_with_env_gone("CAR_FAKE_DIR=" + dir_));

    unlink((dir_ + "/xdotool-windowactivate.hang").c_str());
    scenario("xdotool-search.hang", "");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    until_hung({"xdotool", "search", "--class", "chromium-browser"}, refresh_cam);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no window is reloaded";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to execute search command"),
              std::string::npos);
    EXPECT_TRUE(processes_with_env_gone("CAR_FAKE_DIR=" + dir_));

    scenario("pgrep.out", "4242\n");
    scenario("pgrep.hang", "");
    bool running = true;
    until_hung({"pgrep", "chromium"}, [&] { running = is_browser_running(); });
    EXPECT_FALSE(running);
    EXPECT_TRUE(processes_with_env_gone("CAR_FAKE_DIR=" + dir_));
}

TEST_F(CameraTest, RefreshWithoutXdotoolStartsNothing) {
    setenv("CAR_SIM_BIN_DIRS", dir_.c_str(), 1);
    settings_load();
    testing::internal::CaptureStdout();
    refresh_cam();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(calls().empty());
    setenv("CAR_SIM_BIN_DIRS", CAR_TEST_FAKES_DIR, 1);
    settings_load();
}

} // namespace
