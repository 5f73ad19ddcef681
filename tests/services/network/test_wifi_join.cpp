// Joins and their classification, the fall-back to the previous network, reachability and
// forgetting a stored connection.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/services/network/wifi.h"
#include "modules/settings/settings.h"
#include "tests/services/network/wifi_fixture.h"

namespace {

using JoinTest = WifiTest;

struct classify_case {
    const char *name;
    const char *output;
    int rc;
    int expected;
};

class ClassifyTest : public WifiTest, public ::testing::WithParamInterface<classify_case> {};

TEST_P(ClassifyTest, ClassifiesNetworkManagersAnswer) {
    const classify_case &c = GetParam();
    set_join("Net", c.output, c.rc);
    EXPECT_EQ(connect_wifi("Net", "pw"), c.expected);
    EXPECT_EQ(joins(), (std::vector<std::vector<std::string>>{{"Net", "<stdin> pw"}}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Answers, ClassifyTest,
    ::testing::Values(
        classify_case{"activated", k_nm_activated, 0, WIFI_JOIN_OK},
        // the first match decides, and success is looked for first
        classify_case{"activated_wins", "Error: No network with SSID 'x'. Device successfully activated.", 4,
                      WIFI_JOIN_OK},
        classify_case{"no_network", k_nm_no_network, 10, WIFI_JOIN_NO_SSID},
        classify_case{"secrets_required", k_nm_secrets, 4, WIFI_JOIN_BAD_PASSWORD},
        classify_case{"incorrect_password", k_nm_bad_password, 4, WIFI_JOIN_BAD_PASSWORD},
        classify_case{"other_failure", k_nm_other, 4, WIFI_JOIN_OTHER},
        classify_case{"silent_failure", "", 1, WIFI_JOIN_OTHER},
        // the status is not what decides: only the text is
        classify_case{"silent_success_status", "", 0, WIFI_JOIN_OTHER}),
    [](const ::testing::TestParamInfo<classify_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(JoinTest, AJoinThatCannotStartIsMinusOne) {
    use_only_fakes({"iwgetid", "ping"});
    EXPECT_EQ(connect_wifi("Net", "pw"), WIFI_JOIN_NOT_STARTED);
    EXPECT_EQ(connect_wifi_with_fallback("Net", "pw", ""), WIFI_JOIN_NOT_STARTED);
    EXPECT_EQ(connect_wifi_with_fallback("Net", "pw", "Home"), WIFI_JOIN_FALLBACK_FAILED);
}

TEST_F(JoinTest, AFallBackThatCannotStartIsMinusFive) {
    // An nmcli that fails the join and then can no longer be started.
    std::string bin = dir_ + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    test_write_file(bin + "/nmcli",
                    "#!/bin/sh\nchmod -x \"$0\"\necho 'Error: No network with SSID found.'\nexit 10\n");
    ASSERT_EQ(chmod((bin + "/nmcli").c_str(), 0755), 0);
    setenv("CAR_SIM_BIN_DIRS", bin.c_str(), 1);
    settings_load();
    EXPECT_EQ(connect_wifi_with_fallback("Net", "pw", "Home"), WIFI_JOIN_FALLBACK_FAILED);
}

struct fallback_case {
    const char *name;
    const char *join_output;
    int join_rc;
    const char *fallback;
    const char *fallback_output; // null: no fall-back is expected
    int expected;
};

class FallbackTest : public WifiTest, public ::testing::WithParamInterface<fallback_case> {};

TEST_P(FallbackTest, FallsBackOnlyAfterAFailureAndKeepsTheJoinCode) {
    const fallback_case &c = GetParam();
    set_join("New", c.join_output, c.join_rc);
    if (c.fallback_output) set_join(c.fallback, c.fallback_output, 0);
    EXPECT_EQ(connect_wifi_with_fallback("New", "pw", c.fallback), c.expected);
    std::vector<std::vector<std::string>> expected{{"New", "<stdin> pw"}};
    if (c.fallback_output) expected.push_back({c.fallback});
    EXPECT_EQ(joins(), expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackTest,
    ::testing::Values(
        fallback_case{"joined", k_nm_activated, 0, "Home", nullptr, WIFI_JOIN_OK},
        fallback_case{"no_previous_network", k_nm_secrets, 4, "", nullptr, WIFI_JOIN_BAD_PASSWORD},
        fallback_case{"back_on_previous_no_ssid", k_nm_no_network, 10, "Home", k_nm_activated, WIFI_JOIN_NO_SSID},
        fallback_case{"back_on_previous_password", k_nm_secrets, 4, "Home", k_nm_activated,
                      WIFI_JOIN_BAD_PASSWORD},
        fallback_case{"back_on_previous_other", k_nm_other, 4, "Home", k_nm_activated, WIFI_JOIN_OTHER},
        fallback_case{"previous_lost", k_nm_other, 4, "Home", k_nm_no_network, WIFI_JOIN_FALLBACK_FAILED}),
    [](const ::testing::TestParamInfo<fallback_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(JoinTest, MissingFallBackNameRunsNoFallBack) {
    set_join("New", k_nm_no_network, 10);
    EXPECT_EQ(connect_wifi_with_fallback("New", "pw", nullptr), WIFI_JOIN_NO_SSID);
    EXPECT_EQ(joins().size(), 1u);
}

TEST_F(JoinTest, ChangeFallsBackToTheNetworkActiveBeforeAndStillNamesIt) {
    set_active("Home");
    set_join("New", k_nm_secrets, 4);
    EXPECT_EQ(change_wifi_connect("New", "pw"), WIFI_JOIN_BAD_PASSWORD);
    EXPECT_EQ(joins(), (std::vector<std::vector<std::string>>{{"New", "<stdin> pw"}, {"Home"}}));
    EXPECT_STREQ(current_ssid, "Home");

    EXPECT_EQ(change_wifi_connect("Other", "pw2"), WIFI_JOIN_OK);
    EXPECT_STREQ(current_ssid, "Home"); // refreshed before the switch, not after
    get_current_wifi();
    EXPECT_STREQ(current_ssid, "Other");
}

struct ping_case {
    const char *name;
    const char *sequence;
    int expected;
    size_t attempts;
};

class InternetTest : public WifiTest, public ::testing::WithParamInterface<ping_case> {};

TEST_P(InternetTest, TriesUpToFourTimesAndStopsAtTheFirstAnswer) {
    const ping_case &c = GetParam();
    put("ping.seq", c.sequence);
    EXPECT_EQ(can_access_internet(), c.expected);
    std::vector<fake_call> pings = calls("ping");
    ASSERT_EQ(pings.size(), c.attempts);
    for (const fake_call &p : pings) EXPECT_EQ(p, (fake_call{"ping", "-c", "1", "-W", "1", "check.example"}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sequences, InternetTest,
    ::testing::Values(ping_case{"first", "0\n", 0, 1}, ping_case{"third", "1\n2\n0\n", 0, 3},
                      ping_case{"fourth", "1\n1\n1\n0\n", 0, 4}, ping_case{"never", "1\n1\n1\n1\n0\n", 1, 4}),
    [](const ::testing::TestParamInfo<ping_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(JoinTest, ForgetsByConnectionNameAndReturnsTheStatus) {
    EXPECT_EQ(delete_wifi_by_ssid(""), -1);
    EXPECT_EQ(delete_wifi_by_ssid(nullptr), -1);
    EXPECT_TRUE(calls("nmcli").empty());

    EXPECT_EQ(delete_wifi_by_ssid("Home"), 0);
    put("delete-" + fake_hex("uuid") + ".rc", "10");
    EXPECT_EQ(delete_wifi_by_ssid("uuid"), 10);
    EXPECT_EQ(calls("nmcli"), (std::vector<fake_call>{{"nmcli", "connection", "delete", "id", "Home"},
                                                      {"nmcli", "connection", "delete", "id", "uuid"}}));
}

} // namespace
