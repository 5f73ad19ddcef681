// A broker node that hangs (SIGSTOP: its sockets stay open and its kernel still acknowledges
// every packet, so only the broker's silence tells) is left for the next node of the list
// within 15 s, and the vehicle drives from there.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/controller_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_mqtt_client.h"

namespace {

const std::string k_id = "AB0101CDEFGH12";
const std::string k_ser2dev = "ser2dev/" + k_id;

std::string future_time() { return std::to_string((long long)time(nullptr) + 3600); }

std::string drive(int val) {
    return "{\"head\":{\"message_type\":3},\"body\":{\"token\":\"tok-A\",\"token_time\":\"" + future_time() +
           "\",\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":" + std::to_string(val) + "},\"pin_setctrl\":{}}}";
}

std::string address(const test_broker &b) { return b.host() + ":" + std::to_string(b.port()); }

// Lets a stopped broker go on, so that it can be stopped for good, whatever the test did.
struct resume_on_exit {
    pid_t pid;
    ~resume_on_exit() {
        if (pid > 0) kill(pid, SIGCONT);
    }
};

TEST(FrozenBroker, AFrozenNodeIsLeftWithinFifteenSeconds) {
    test_broker first, second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    controller_process ctl;
    ctl.use_broker(first.host(), first.port(), first.user(), first.password());
    ctl.set_env("CAR_BROKER_HOST", address(first) + "," + address(second));
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(first.wait_log(k_ser2dev, 20000)) << ctl.stderr_text();

    resume_on_exit resume{first.pid()};
    ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
    auto frozen = std::chrono::steady_clock::now();
    ASSERT_TRUE(second.wait_log(k_ser2dev, 30000)) << "still on the frozen node";
    auto left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen)
            .count();
    printf("on the next node %lld ms after the first one froze\n", (long long)left_ms);
    EXPECT_LE(left_ms, 15000);
    EXPECT_EQ(ctl.log_lines_with("broker lost (" + address(first) + "): no answer for").size(), 1u);
    EXPECT_EQ(ctl.log_lines_with("broker back (" + address(second) + ")").size(), 1u);

    test_mqtt_client app;
    ASSERT_TRUE(app.connect(second.host(), second.port(), second.user(), second.password()));
    EXPECT_TRUE(controller_process::wait_until(
        [&] {
            app.publish("app2dev/" + k_id, drive(150));
            return ctl.wait_for_trace("pwmWrite 21 60", 300);
        },
        10000));
}

} // namespace
