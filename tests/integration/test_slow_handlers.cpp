// Handlers that wait on a child program run on the command worker: drive commands sent while a
// camera refresh hangs on its window activations reach the board at once, not after it.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/vehicle_test.h"

namespace {

class SlowHandlers : public VehicleTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(connect_app(false));
        ASSERT_NO_FATAL_FAILURE(start_vehicle());
    }
};

TEST_F(SlowHandlers, DriveCommandsGoPastARefreshWhoseWindowsHang) {
    // Two browser windows whose activation never answers: the refresh waits out the time limit
    // of each, seconds on end.
    scenario("xdotool-search.out", "11\n12\n");
    scenario("xdotool-windowactivate.hang", "");
    ASSERT_TRUE(send(R"({"head":{"message_type":2012},"body":{}})"));
    ASSERT_TRUE(ctl_.wait_for_fake_call("xdotool", 2, 20000)); // the first activation hangs

    expect_drive_series_reaches_board();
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
