// SSIDs and passwords full of shell syntax reach nmcli whole, one argument each, and never
// run anything.
#include <unistd.h>

#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "modules/services/network/network.h"
#include "modules/services/network/wifi.h"
#include "tests/services/network/wifi_fixture.h"

namespace {

using strings = std::vector<std::string>;
using join_list = std::vector<strings>;

class InjectionTest : public WifiTest {
  protected:
    // Children start in the scenario directory, so a bare redirection made by any shell that
    // saw the text lands in the canary.
    void SetUp() override {
        WifiTest::SetUp();
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        canary_ = dir_ + "/c";
    }
    void TearDown() override {
        EXPECT_NE(access(canary_.c_str(), F_OK), 0) << "a shell ran part of an SSID or password";
        EXPECT_EQ(chdir(cwd_), 0);
        WifiTest::TearDown();
    }
    // Text that would create the canary if a shell ever saw it, by every route; short enough
    // to be kept whole (names are cut to 127 bytes).
    static std::string hostile(const std::string &tag, bool with_newline) {
        std::string s = tag + " it's \"q\";>c $(>c) `>c` && >c | >c & '$(>c)' \\ a:b -x";
        if (with_newline) s += "\n>c\n";
        return s;
    }
    void request(const std::string &ssid, const std::string &password) {
        cJSON *body = cJSON_CreateObject();
        cJSON_AddStringToObject(body, "wifi_ssid", ssid.c_str());
        cJSON_AddStringToObject(body, "wifi_password", password.c_str());
        wifi_change_recmqtt(body);
        cJSON_Delete(body);
    }
    std::string canary_;
    char cwd_[4096];
};

TEST_F(InjectionTest, ARequestedNetworkAndPasswordAreOneArgumentEach) {
    const std::string ssid = hostile("ssid", true), password = hostile("pw", true);
    set_active("Home");
    set_join(ssid, k_nm_secrets, 4);
    request(ssid, password);
    // The password is no argument at all: nmcli reads it at its prompt, up to the line feed (a
    // Wi-Fi passphrase cannot hold one).
    EXPECT_EQ(joins(), (join_list{{ssid, "<stdin> " + password.substr(0, password.find('\n'))}, {"Home"}}));
    EXPECT_EQ(reports(), (std::vector<int>{6}));
}

TEST_F(InjectionTest, TheActiveNetworkIsSavedRejoinedAndForgottenWhole) {
    // nmcli's listings cannot carry a line feed inside a name, so this one has none.
    const std::string active = hostile("active", false), password = hostile("stored", false);
    set_active(active);
    // The stored name and password carry the key file's escape for the backslash, as
    // NetworkManager writes them.
    auto escaped = [](std::string text) {
        for (size_t at = 0; (at = text.find('\\', at)) != std::string::npos; at += 2) text.insert(at, "\\");
        return text;
    };
    store_connection(active + ".nmconnection", "[wifi]\nssid=" + escaped(active) +
                                                   "\n[wifi-security]\npsk=" + escaped(password) + "\n");
    set_join("New", k_nm_other, 4);
    request("New", "newpw");
    EXPECT_EQ(joins(), (join_list{{"New", "<stdin> newpw"}, {active}}));
    EXPECT_EQ(read_conf(), "SSID=" + active + "\nPASSWORD=" + password + "\n");
    EXPECT_EQ(reports(), (std::vector<int>{7}));

    ASSERT_EQ(delete_wifi_by_ssid(active.c_str()), 0);
    EXPECT_EQ(forgotten(), (strings{active}));
}

TEST_F(InjectionTest, TheSavedNetworkIsRejoinedWholeAtStartUp) {
    const std::string saved = hostile("saved", false), password = hostile("savedpw", false);
    write_conf("SSID=" + saved + "\nPASSWORD=" + password + "\n");
    set_active("tovik");
    set_online(saved);
    EXPECT_EQ(wifi_change_sendmqtt_init(), 0);
    EXPECT_EQ(joins(), (join_list{{saved, std::string("<stdin> ") + password}}));
    EXPECT_EQ(forgotten(), (strings{"tovik"}));
    EXPECT_FALSE(conf_exists());
}

} // namespace
