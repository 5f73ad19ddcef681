// A NetworkManager, iwgetid or ping that hangs no longer holds its caller: the child is ended
// at its job's limit (here on a clock running 1000 times as fast, so that 100 s pass in 0.1 s)
// and the operation fails as when the command cannot be run.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "modules/services/network/network.h"
#include "modules/services/network/wifi.h"
#include "tests/services/network/wifi_fixture.h"
#include "tests/support/processes.h"
#include "tests/support/sys_faults.h"

namespace {

class LimitTest : public WifiTest {
  protected:
    bool nothing_left() const { return processes_with_env_gone("CAR_FAKE_DIR=" + scenario_); }
};

TEST_F(LimitTest, HungCommandsAreEndedAndReportedAsFailures) {
    set_active("Home");
    get_current_wifi();
    ASSERT_STREQ(current_ssid, "Home");
    // From here on every child hangs, so the fast clock ends nothing that would have answered.
    sys_faults faults;
    faults.clock_speed(1000);

    // The listing of the active network: current_ssid keeps what it had.
    set_active("Cafe");
    put("nmcli.hang", "");
    get_current_wifi();
    EXPECT_STREQ(current_ssid, "Home");
    EXPECT_TRUE(nothing_left());

    // A join, and then the fall-back to the previous network.
    EXPECT_EQ(connect_wifi("New", "pw"), WIFI_JOIN_NOT_STARTED);
    EXPECT_EQ(connect_wifi_with_fallback("New", "pw", "Home"), WIFI_JOIN_FALLBACK_FAILED);
    EXPECT_EQ(delete_wifi_by_ssid("Home"), -1);
    EXPECT_TRUE(nothing_left());
    unlink((scenario_ + "/nmcli.hang").c_str());

    // The associated network for the saved file; the reachability test.
    put("iwgetid.hang", "");
    EXPECT_EQ(write_wifi_conf(), -1);
    EXPECT_FALSE(conf_exists());
    put("ping.hang", "");
    EXPECT_EQ(can_access_internet(), 1) << "every attempt ended at its limit";
    EXPECT_TRUE(nothing_left());
}

} // namespace
