// Handlers that wait on a child program run on the command worker: drive commands sent while a
// camera refresh hangs on its window activations reach the board at once, not after it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/controller_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_mqtt_client.h"

namespace {

const char k_device_id[] = "AB0101CDEFGH12";

class SlowHandlers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.start());
        ctl_.use_broker(broker_.host(), broker_.port(), broker_.user(), broker_.password());
        ASSERT_EQ(mkdir(ctl_.fake_dir().c_str(), 0700) == 0 || errno == EEXIST, true);
        ASSERT_TRUE(app_.connect(broker_.host(), broker_.port(), broker_.user(), broker_.password()));
        ASSERT_TRUE(ctl_.start());
        ASSERT_TRUE(broker_.wait_log(std::string("app2dev/") + k_device_id, 20000));
    }
    void TearDown() override {
        std::string err = ctl_.stderr_text();
        for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
            EXPECT_EQ(err.find(report), std::string::npos) << err;
    }
    void scenario(const std::string &name, const std::string &text) {
        std::ofstream(ctl_.fake_dir() + "/" + name) << text;
    }
    bool send(const std::string &text) { return app_.publish(std::string("app2dev/") + k_device_id, text); }

    test_broker broker_;
    controller_process ctl_;
    test_mqtt_client app_;
};

TEST_F(SlowHandlers, DriveCommandsGoPastARefreshWhoseWindowsHang) {
    // Two browser windows whose activation never answers: the refresh waits out the time limit
    // of each, seconds on end.
    scenario("xdotool-search.out", "11\n12\n");
    scenario("xdotool-windowactivate.hang", "");
    ASSERT_TRUE(send(R"({"head":{"message_type":2012},"body":{}})"));
    ASSERT_TRUE(ctl_.wait_for_fake_call("xdotool", 2, 20000)); // the first activation hangs

    size_t trace_from = ctl_.trace_lines().size();
    // Model 0101 forward (mode 1): val 200, 190, ... 110 write these to pin 21.
    const std::vector<int> expected = {55, 56, 57, 58, 59, 60, 62, 64, 65, 66};
    for (int val = 200; val >= 110; val -= 10)
        EXPECT_TRUE(send(R"({"head":{"message_type":3},"body":{"token":"t","token_time":"4102444800",)"
                         R"("pwm_ctrl":{"type":1,"mode":1,"val":)" +
                         std::to_string(val) + R"(},"pin_setctrl":{}}})"));
    std::vector<int> driven;
    bool arrived = controller_process::wait_until(
        [&] {
            driven.clear();
            std::vector<std::string> lines = ctl_.trace_lines();
            for (size_t i = trace_from; i < lines.size(); i++) {
                size_t at = lines[i].find(" pwmWrite 21 ");
                if (at == std::string::npos) continue;
                int v = std::stoi(lines[i].substr(at + 13));
                if (v != 75) driven.push_back(v);
            }
            return driven.size() >= 10;
        },
        20000);
    EXPECT_TRUE(arrived) << driven.size() << " of 10 drive commands reached the board";
    EXPECT_EQ(driven, expected);
    // All of it while the refresh was still waiting on its windows: its line comes later.
    EXPECT_TRUE(ctl_.log_lines_with("刷新成功").empty()) << "the drive commands waited for the refresh";

    // The refresh ends at the time limits of its two activations; the worker then takes the next.
    EXPECT_TRUE(ctl_.wait_for_log("刷新成功", 30000));
    unlink((ctl_.fake_dir() + "/xdotool-windowactivate.hang").c_str());
    ASSERT_TRUE(send(R"({"head":{"message_type":2011},"body":{}})"));
    EXPECT_TRUE(ctl_.wait_for_fake_call("reboot", 1, 20000));
    EXPECT_TRUE(ctl_.wait_for_log("重启成功", 20000));
}

} // namespace
