// A broker node that hangs (SIGSTOP: its sockets stay open and its kernel still acknowledges
// every packet, so only the broker's silence tells) is left for the next node of the list
// within 15 s, and the vehicle drives from there.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/vehicle_test.h"

namespace {

const std::string k_id = k_vehicle_id;
const std::string k_ser2dev = "ser2dev/" + k_id;

// Lets a stopped broker go on, so that it can be stopped for good, whatever the test did.
struct resume_on_exit {
    pid_t pid;
    ~resume_on_exit() {
        if (pid > 0) kill(pid, SIGCONT);
    }
};

// The controller's log lines on its broker session, for a failure's message.
std::string session_log(const controller_process &ctl) {
    std::string text;
    for (const std::string &line : ctl.log_lines())
        if (line.find("mqtt") != std::string::npos || line.find("roker") != std::string::npos ||
            line.find("清理") != std::string::npos || line.find("onnect") != std::string::npos)
            text += line + "\n";
    return text;
}

TEST(FrozenBroker, AFrozenNodeIsLeftWithinFifteenSeconds) {
    test_broker_options held;
    held.own_group = true; // the kernel must not let it go on (see own_group)
    test_broker first(held), second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    controller_process ctl;
    ctl.use_broker(first.host(), first.port(), first.user(), first.password());
    ctl.set_env("CAR_BROKER_HOST", broker_address(first) + "," + broker_address(second));
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(first.wait_log(k_ser2dev, 20000)) << ctl.stderr_text();

    resume_on_exit resume{first.pid()};
    ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
    ASSERT_TRUE(controller_process::wait_until([&] { return all_threads_stopped(first.pid()); }, 5000));
    auto frozen = std::chrono::steady_clock::now();
    ASSERT_TRUE(second.wait_log(k_ser2dev, 30000))
        << "still on the frozen node (which is "
        << (all_threads_stopped(first.pid()) ? "stopped" : "running again") << "):\n"
        << session_log(ctl);
    auto left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen)
            .count();
    printf("on the next node %lld ms after the first one froze\n", (long long)left_ms);
    EXPECT_LE(left_ms, 15000);
    EXPECT_EQ(ctl.log_lines_with("broker lost (" + broker_address(first) + "): no answer for").size(), 1u);
    EXPECT_EQ(ctl.log_lines_with("broker back (" + broker_address(second) + ")").size(), 1u);

    test_mqtt_client app;
    ASSERT_TRUE(app.connect(second.host(), second.port(), second.user(), second.password()));
    EXPECT_TRUE(command_reaches_board(app, "app2dev/" + k_id, drive_command(150, "tok-A"), ctl,
                                      car0101_forward_write(150)));
}

} // namespace
