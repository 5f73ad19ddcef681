// A scenario for the Wi-Fi tests: a temporary install directory, stored connections and the
// answers of the fake nmcli, iwgetid and ping, with the calls they recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness_env.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/support/fake_log.h"
#include "tests/support/test_files.h"

// NetworkManager's answers to a join.
extern const char k_nm_activated[];
extern const char k_nm_no_network[];
extern const char k_nm_secrets[];
extern const char k_nm_bad_password[];
extern const char k_nm_other[];

// The password the tests give the factory network.
extern const char k_factory_password[];

class WifiTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Scenario files of the fakes.
    void put(const std::string &name, const std::string &text);
    void set_active(const std::string &ssid);
    void clear_active();
    void set_online(const std::string &ssid);
    void set_join(const std::string &ssid, const std::string &text, int rc);
    // A stored NetworkManager connection file (relative path below the connections directory).
    void store_connection(const std::string &relative, const std::string &text);
    // Makes the child programs come from a directory holding only the named fakes.
    void use_only_fakes(const std::vector<std::string> &names);

    // The controller's log, started in the install directory by the tests that read it.
    void start_log();
    // Its records in order, each as "LEVEL message" (further lines of a message are left out).
    std::vector<std::string> log_records() const;
    std::string log_text() const;

    // device_wifi.conf.
    std::string conf_path() const;
    bool conf_exists() const;
    std::string read_conf() const;
    void write_conf(const std::string &text) const;

    // What the fakes recorded.
    std::vector<fake_call> calls(const std::string &program) const;
    std::vector<fake_call> all_calls() const;
    // The arguments after "dev wifi connect" of every join, in order, and "<stdin> PASSWORD"
    // when nmcli was handed the password at its prompt (--ask).
    std::vector<std::vector<std::string>> joins() const;
    // The names of every "connection delete id NAME".
    std::vector<std::string> forgotten() const;
    int reboots() const;
    // The wifi_status of every published 3004, in order.
    std::vector<int> reports() const;

    std::string dir_;
    std::string scenario_;
    std::string install_;
    std::string nm_;
    std::string log_;
    std::unique_ptr<harness_scratch_dir> scratch_;
    std::unique_ptr<harness_scoped_env> bin_dirs_; // CAR_SIM_BIN_DIRS as it was before the test
};

std::string fake_hex(const std::string &text);
