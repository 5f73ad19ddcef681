// device_wifi.conf: created and replaced readable by its owner only, the stored password
// found without a shell, and read back by the start-up check.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>

#include <gtest/gtest.h>

#include "modules/services/network/wifi.h"
#include "modules/settings/settings.h"
#include "tests/services/network/wifi_fixture.h"
#include "tests/support/sys_faults.h"

namespace {

// Sets the process umask for one test, so modes do not depend on the caller's.
struct umask_scope {
    mode_t old;
    explicit umask_scope(mode_t m) : old(umask(m)) {}
    ~umask_scope() { umask(old); }
};

class ConfTest : public WifiTest {
  protected:
    mode_t conf_mode() const {
        struct stat st;
        EXPECT_EQ(lstat(conf_path().c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    ino_t conf_inode() const {
        struct stat st;
        EXPECT_EQ(lstat(conf_path().c_str(), &st), 0);
        return st.st_ino;
    }
    // Names in the install directory other than the file itself.
    std::vector<std::string> other_entries() const {
        std::vector<std::string> out;
        DIR *d = opendir(install_.c_str());
        if (!d) return out;
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "device_wifi.conf") out.push_back(n);
        }
        closedir(d);
        return out;
    }
};

TEST_F(ConfTest, CreatesAnEmptyOwnerOnlyFileAndLeavesAnExistingOneAlone) {
    umask_scope open_umask(0);
    ASSERT_EQ(check_or_create_wifi_conf(), 0);
    EXPECT_EQ(read_conf(), "");
    EXPECT_EQ(conf_mode(), 0600u);

    write_conf("SSID=Home\nPASSWORD=x\n");
    EXPECT_EQ(check_or_create_wifi_conf(), 0);
    EXPECT_EQ(read_conf(), "SSID=Home\nPASSWORD=x\n");
}

TEST_F(ConfTest, CreationFailsWithoutTheInstallDirectory) {
    setenv("CAR_INSTALL_DIR", (dir_ + "/missing").c_str(), 1);
    settings_load();
    EXPECT_EQ(check_or_create_wifi_conf(), -1);
    EXPECT_EQ(write_wifi_conf(), -1);
}

TEST_F(ConfTest, SavesTheAssociatedNetworkAndItsStoredPassword) {
    umask_scope open_umask(0);
    set_active("Home");
    store_connection("Cafe.nmconnection", "[wifi]\nssid=Cafe\n[wifi-security]\npsk=cafe-pw\n");
    store_connection("sub/dir/Home.nmconnection",
                     "[connection]\nid=Home\n[wifi]\nssid=Home\n[wifi-security]\n"
                     "key-mgmt=wpa-psk\npsk=pa=ss word\n");
    ASSERT_EQ(write_wifi_conf(), 0);
    EXPECT_EQ(read_conf(), "SSID=Home\nPASSWORD=pa=ss word\n");
    EXPECT_EQ(conf_mode(), 0600u);
    EXPECT_EQ(calls("iwgetid"), (std::vector<fake_call>{{"iwgetid", "-r"}}));
    EXPECT_TRUE(other_entries().empty()) << other_entries()[0];
}

TEST_F(ConfTest, ReplacesTheOldFileByRenameSoItIsNeverWrittenInPlace) {
    umask_scope open_umask(0);
    set_active("Home");
    write_conf("SSID=Old\nPASSWORD=old\n");
    ASSERT_EQ(chmod(conf_path().c_str(), 0644), 0);
    ino_t before = conf_inode();
    ASSERT_EQ(write_wifi_conf(), 0);
    EXPECT_NE(conf_inode(), before);
    EXPECT_EQ(conf_mode(), 0600u);
    EXPECT_EQ(read_conf(), "SSID=Home\nPASSWORD=\n");

    // A link planted in place of the file is replaced, not written through.
    std::string victim = dir_ + "/victim";
    test_write_file(victim, "untouched");
    ASSERT_EQ(unlink(conf_path().c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), conf_path().c_str()), 0);
    ASSERT_EQ(write_wifi_conf(), 0);
    EXPECT_EQ(test_read_file(victim), "untouched");
    struct stat st;
    ASSERT_EQ(lstat(conf_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(other_entries().empty());
}

// The saved file is replaced whole and durably or not at all: whichever step fails, the old
// file stays as it was and nothing else is left in the install directory.
TEST_F(ConfTest, AFailingWriteLeavesTheOldFileAndNothingBeside) {
    const struct {
        const char *name;
        sys_fault_call call;
        int error, skip;
        // clang-format off
    } cases[] = {
        {"not_created", SYS_F_OPEN, EACCES, 0}, {"not_written", SYS_F_WRITE, ENOSPC, 0},
        {"not_flushed", SYS_F_FSYNC, EIO, 0},   {"not_closed", SYS_F_CLOSE, EIO, 0},
        {"not_renamed", SYS_F_RENAME, EXDEV, 0}, {"directory_not_flushed", SYS_F_FSYNC, EIO, 1},
    };
    // clang-format on
    set_active("Home");
    store_connection("Home.nmconnection", "[wifi]\nssid=Home\n[wifi-security]\npsk=homepw\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_conf("SSID=Old\nPASSWORD=old\n");
        {
            sys_faults faults;
            faults.fail(c.call, c.error, c.skip);
            EXPECT_EQ(write_wifi_conf(), -1);
        }
        if (std::string(c.name) == "directory_not_flushed")
            EXPECT_EQ(read_conf(), "SSID=Home\nPASSWORD=homepw\n")
                << "renamed, but not known to be on the disk";
        else EXPECT_EQ(read_conf(), "SSID=Old\nPASSWORD=old\n");
        EXPECT_TRUE(other_entries().empty()) << other_entries()[0];
    }
    sys_faults counting;
    counting.short_writes();
    ASSERT_EQ(write_wifi_conf(), 0);
    EXPECT_EQ(read_conf(), "SSID=Home\nPASSWORD=homepw\n") << "short writes are resumed";
    EXPECT_EQ(counting.calls(SYS_F_FSYNC), 2) << "the file and its directory";
    EXPECT_EQ(counting.calls(SYS_F_RENAME), 1);
}

struct psk_case {
    const char *name;
    const char *associated; // null: not associated
    std::vector<std::pair<std::string, std::string>> files;
    const char *expected;
};

class PasswordLookupTest : public ConfTest, public ::testing::WithParamInterface<psk_case> {};

TEST_P(PasswordLookupTest, TakesThePskOfTheFirstConnectionWhoseSsidIsExactlyTheNetwork) {
    const psk_case &c = GetParam();
    if (c.associated) set_active(c.associated);
    for (const auto &f : c.files) store_connection(f.first, f.second);
    ASSERT_EQ(write_wifi_conf(), 0);
    EXPECT_EQ(read_conf(),
              std::string("SSID=") + (c.associated ? c.associated : "") + "\nPASSWORD=" + c.expected + "\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Stores, PasswordLookupTest,
    ::testing::Values(
        psk_case{"none_stored", "Home", {}, ""},
        psk_case{"other_network_only", "Home", {{"Cafe.nmconnection", "ssid=Cafe\npsk=cafe\n"}}, ""},
        // A name that contains this one is another network: leaving "Home" must not save the
        // password of "Home-5G", whatever comes first.
        psk_case{"longer_name_is_another_network", "Home",
                 {{"Home-5G.nmconnection", "[wifi]\nssid=Home-5G\n[wifi-security]\npsk=five\n"},
                  {"Home.nmconnection", "[wifi]\nssid=Home\n[wifi-security]\npsk=home\n"}}, "home"},
        psk_case{"shorter_name_is_another_network", "Home-5G",
                 {{"Home.nmconnection", "ssid=Home\npsk=home\n"}}, ""},
        psk_case{"named_only_in_the_line", "Home", {{"a.nmconnection", "psk=Home-secret\n"}}, ""},
        psk_case{"named_only_by_the_path", "Home", {{"Home.nmconnection", "ssid=Cafe\npsk=cafe\n"}}, ""},
        psk_case{"ssid_after_psk", "Home", {{"x.nmconnection", "[wifi-security]\npsk=late\n[wifi]\nssid=Home\n"}}, "late"},
        psk_case{"key_file_escapes", " Home\\", {{"x.nmconnection", "ssid=\\sHome\\\\\npsk=esc\n"}}, "esc"},
        psk_case{"password_key_file_escapes", "Home", {{"x.nmconnection", "ssid=Home\npsk=pa\\\\ss\\sword\n"}}, "pa\\ss word"},
        psk_case{"only_lines_that_begin_with_psk", "Home",
                 {{"Home.nmconnection", "ssid=Home\n#psk=no\n wpa-psk=no\npsk-flags=0\npsk=yes\n"}}, "yes"},
        psk_case{"name_order_decides", "Home",
                 {{"b/Home.nmconnection", "ssid=Home\npsk=second\n"}, {"a-Home.nmconnection", "ssid=Home\npsk=first\n"}}, "first"},
        psk_case{"not_associated", nullptr, {{"Home.nmconnection", "ssid=Home\npsk=any\n"}}, ""}),
    [](const ::testing::TestParamInfo<psk_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ConfTest, APasswordIsCutTo127Bytes) {
    set_active("Home");
    store_connection("Home", "ssid=Home\npsk=" + std::string(200, 'p') + "\n");
    ASSERT_EQ(write_wifi_conf(), 0);
    EXPECT_EQ(read_conf(), "SSID=Home\nPASSWORD=" + std::string(127, 'p') + "\n");
}

TEST_F(ConfTest, AnUnreadableConnectionStoreFailsAndWritesNothing) {
    set_active("Home");
    setenv("CAR_NM_CONNECTIONS_DIR", (dir_ + "/no-such-dir").c_str(), 1);
    settings_load();
    EXPECT_EQ(write_wifi_conf(), -1);
    EXPECT_FALSE(conf_exists());
}

TEST_F(ConfTest, CommandOutputIsItsFirstLineCutToTheBuffer) {
    char buf[8];
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(get_command_output("printf 'abc\\ndef\\n'", buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "abc");
    memset(buf, 0, sizeof buf);
    get_command_output("printf 'abcdefghijk\\n'", buf, sizeof buf);
    EXPECT_STREQ(buf, "abcdefg");
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(get_command_output("true", buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "");
}

TEST_F(ConfTest, ExtractReadsBothKindsWithCarriageReturnsAndLaterLinesWin) {
    write_conf("SSID=First\r\nnoise\r\nPASSWORD=a=b c\r\nSSID=" + std::string(150, 's') + "\r\n");
    strcpy(wifi_Last_password, "stale-longer-value");
    ASSERT_EQ(extract_wifi_file(), 0);
    EXPECT_EQ(std::string(wifi_Last_ssid), std::string(127, 's'));
    EXPECT_STREQ(wifi_Last_password, "a=b c");
    EXPECT_EQ(wifi_Last_password[6], '\0'); // the rest of the buffer is cleared

    write_conf("SSID=Only\n");
    ASSERT_EQ(extract_wifi_file(), 0);
    EXPECT_STREQ(wifi_Last_ssid, "Only");
    EXPECT_STREQ(wifi_Last_password, "a=b c"); // absent kind: unchanged

    ASSERT_EQ(unlink(conf_path().c_str()), 0);
    EXPECT_EQ(extract_wifi_file(), -1);
    EXPECT_STREQ(wifi_Last_ssid, "Only");
}

struct compare_case {
    const char *name;
    const char *file; // null: no file
    const char *active;
    int expected;
};

class CompareTest : public ConfTest, public ::testing::WithParamInterface<compare_case> {};

TEST_P(CompareTest, ComparesTheSavedSsidWithTheActiveNetwork) {
    const compare_case &c = GetParam();
    if (c.file) write_conf(c.file);
    if (*c.active) set_active(c.active);
    EXPECT_EQ(compare_ssid_with_file(), c.expected);
    EXPECT_STREQ(current_ssid, c.active);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, CompareTest,
    ::testing::Values(compare_case{"no_file", nullptr, "Home", -1},
                      compare_case{"same", "SSID=Home\nPASSWORD=x\n", "Home", 0},
                      compare_case{"different", "SSID=Home\nPASSWORD=x\n", "New", 1},
                      compare_case{"password_first", "PASSWORD=x\nSSID=Home\n", "Home", 0},
                      compare_case{"first_ssid_line_counts", "SSID=Home\nSSID=New\n", "New", 1},
                      compare_case{"carriage_return_kept", "SSID=Home\r\n", "Home", 1},
                      compare_case{"empty_file_no_network", "", "", 0},
                      compare_case{"empty_file", "", "Home", 1}),
    [](const ::testing::TestParamInfo<compare_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ConfTest, DeleteRemovesOnlyTheFileAndIsSilentWhenItIsMissing) {
    write_conf("SSID=Home\n");
    test_write_file(install_ + "/device_wifi.conf.keep", "x");
    delete_wifi_conf();
    EXPECT_FALSE(conf_exists());
    EXPECT_EQ(other_entries(), (std::vector<std::string>{"device_wifi.conf.keep"}));
    delete_wifi_conf();
    EXPECT_FALSE(conf_exists());
}

} // namespace
