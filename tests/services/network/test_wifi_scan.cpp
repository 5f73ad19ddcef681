// The active network and the scan report 3003: parsing nmcli's terse listings, merging
// duplicates, the 100-entry cap, the signal filter and the formatted message.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "modules/identity/device.h"
#include "modules/services/network/network.h"
#include "modules/services/network/wifi.h"
#include "tests/harness/harness_publish_capture.h"
#include "tests/services/network/wifi_fixture.h"

namespace {

using ScanTest = WifiTest;

struct listed {
    std::string ssid;
    int strength;
    bool operator==(const listed &o) const { return ssid == o.ssid && strength == o.strength; }
};

// The one 3003 published, as (current_connected, available_wifi).
void only_scan_report(std::string *current, std::vector<listed> *available) {
    std::vector<captured_publish> sent = publish_capture_all();
    ASSERT_EQ(sent.size(), 1u);
    cJSON *root = cJSON_Parse(sent[0].text.c_str());
    ASSERT_NE(root, nullptr);
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(root, "body");
    const cJSON *cur = cJSON_GetObjectItemCaseSensitive(body, "current_connected");
    ASSERT_TRUE(cJSON_IsString(cur));
    *current = cur->valuestring;
    const cJSON *item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(body, "available_wifi")) {
        available->push_back({cJSON_GetObjectItemCaseSensitive(item, "ssid")->valuestring,
                              cJSON_GetObjectItemCaseSensitive(item, "strength")->valueint});
    }
    cJSON_Delete(root);
}

TEST_F(ScanTest, PublishesTheFormattedReportOnTheDeviceTopic) {
    set_active("Home");
    put("nmcli-scan.out", "Home:80\nCafe:65\n");
    scan_wifi_json();
    std::vector<captured_publish> sent = publish_capture_all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, mqtt_topic_pure_number());
    EXPECT_EQ(sent[0].text, "{\n"
                            "\t\"body\":\t{\n"
                            "\t\t\"current_connected\":\t\"Home\",\n"
                            "\t\t\"available_wifi\":\t[{\n"
                            "\t\t\t\t\"ssid\":\t\"Home\",\n"
                            "\t\t\t\t\"strength\":\t80\n"
                            "\t\t\t}, {\n"
                            "\t\t\t\t\"ssid\":\t\"Cafe\",\n"
                            "\t\t\t\t\"strength\":\t65\n"
                            "\t\t\t}]\n"
                            "\t},\n"
                            "\t\"head\":\t{\n"
                            "\t\t\"message_type\":\t3003\n"
                            "\t}\n"
                            "}");
    std::vector<fake_call> nmcli = calls("nmcli");
    ASSERT_EQ(nmcli.size(), 2u);
    EXPECT_EQ(nmcli[0], (fake_call{"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"}));
    EXPECT_EQ(nmcli[1], (fake_call{"nmcli", "-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"}));
}

TEST_F(ScanTest, MergesDuplicatesSkipsHiddenAndWeakAndSortsStrongestFirst) {
    set_active("Home");
    put("nmcli-scan.out", "Home:40\n"
                          ":75\n"     // hidden network
                          "Cafe:49\n" // one short of the limit
                          "Shop:50\n" // just at it
                          "Home:90\n" // a second access point of Home
                          "Home:70\n"
                          "nocolon\n"
                          "Empty:\n"
                          "Lab:7x\n"
                          "Weird:abc\n"
                          "a\\:b:60\n" // nmcli escapes ':' inside an SSID
                          "Cafe:30\n");
    scan_wifi_json();
    std::string current;
    std::vector<listed> available;
    only_scan_report(&current, &available);
    EXPECT_EQ(current, "Home");
    EXPECT_EQ(available, (std::vector<listed>{{"Home", 90}, {"a:b", 60}, {"Shop", 50}}));
}

TEST_F(ScanTest, KeepsTheFirstHundredNetworksButStillRaisesTheirSignal) {
    std::string out;
    char name[16];
    for (int i = 0; i < 105; i++) {
        snprintf(name, sizeof name, "net%03d", i);
        out += std::string(name) + ":60\n";
    }
    out += "net104:99\nnet003:95\n";
    put("nmcli-scan.out", out);
    scan_wifi_json();
    std::string current;
    std::vector<listed> available;
    only_scan_report(&current, &available);
    ASSERT_EQ(available.size(), 100u);
    EXPECT_EQ(available[0], (listed{"net003", 95}));
    for (const listed &l : available) {
        EXPECT_LT(l.ssid, "net100") << "a network past the hundredth was kept";
        if (l.ssid != "net003") {
            EXPECT_EQ(l.strength, 60);
        }
    }
}

TEST_F(ScanTest, PublishesAnEmptyListAndTheLastNetworkSeenWhenNoneIsActive) {
    set_active("Earlier");
    get_current_wifi();
    clear_active();
    put("nmcli-scan.out", "Faint:12\n");
    scan_wifi_json();
    std::string current;
    std::vector<listed> available;
    only_scan_report(&current, &available);
    EXPECT_EQ(current, "Earlier");
    EXPECT_TRUE(available.empty());
    EXPECT_NE(publish_capture_all()[0].text.find("\"available_wifi\":\t[]"), std::string::npos);
}

TEST_F(ScanTest, CurrentConnectedIsEmptyWhenNoNetworkWasEverSeen) {
    put("nmcli-scan.out", "Cafe:80\n");
    scan_wifi_json();
    std::string current;
    std::vector<listed> available;
    only_scan_report(&current, &available);
    EXPECT_EQ(current, "");
    EXPECT_EQ(available, (std::vector<listed>{{"Cafe", 80}}));
}

struct active_case {
    const char *name;
    std::string listing;
    const char *before;
    std::string expected;
};

class ActiveNetworkTest : public WifiTest, public ::testing::WithParamInterface<active_case> {};

TEST_P(ActiveNetworkTest, TakesTheFirstActiveLineWithAnSsid) {
    const active_case &c = GetParam();
    put("nmcli-active.out", c.listing);
    strcpy(current_ssid, c.before);
    get_current_wifi();
    EXPECT_EQ(std::string(current_ssid), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Listings, ActiveNetworkTest,
    ::testing::Values(
        active_case{"first_yes", "no:A\nyes:B\nyes:C\n", "", "B"},
        active_case{"empty_ssid_skipped", "yes:\nyes:D\n", "", "D"},
        active_case{"none_active_keeps_previous", "no:A\nno:B\n", "Old", "Old"},
        active_case{"empty_listing_keeps_previous", "", "Old", "Old"},
        active_case{"yes_must_be_exact", "yes :A\nYES:B\nyess:C\n", "Old", "Old"},
        active_case{"no_line_feed", "yes:Last", "", "Last"},
        active_case{"escaped_colon", "yes:a\\:b\\\\c\n", "", "a:b\\c"},
        active_case{"cut_to_127", "yes:" + std::string(200, 'x') + "\n", "", std::string(127, 'x')},
        active_case{"long_line_read_in_pieces", "no:" + std::string(252, 'z') + "yes:Tail\n", "", "Tail"}),
    [](const ::testing::TestParamInfo<active_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST(ScanEntries, FindSsidIsExactAndCmpPutsTheStrongestFirst) {
    WifiScanEntry e[3] = {{"Home", 10}, {"Home2", 80}, {"home", 40}};
    EXPECT_EQ(find_ssid(e, 3, "Home"), 0);
    EXPECT_EQ(find_ssid(e, 3, "home"), 2);
    EXPECT_EQ(find_ssid(e, 3, "Hom"), -1);
    EXPECT_EQ(find_ssid(e, 2, "home"), -1);
    EXPECT_EQ(find_ssid(e, 0, "Home"), -1);
    EXPECT_GT(cmp_signal_desc(&e[0], &e[1]), 0);
    EXPECT_LT(cmp_signal_desc(&e[1], &e[2]), 0);
    EXPECT_EQ(cmp_signal_desc(&e[2], &e[2]), 0);
    // Signals are whatever number nmcli's text holds: the order holds at the ends of the range too.
    WifiScanEntry far[2] = {{"Low", INT32_MIN}, {"High", INT32_MAX}};
    EXPECT_GT(cmp_signal_desc(&far[0], &far[1]), 0);
    EXPECT_LT(cmp_signal_desc(&far[1], &far[0]), 0);
}

} // namespace
