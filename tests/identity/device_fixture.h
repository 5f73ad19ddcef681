// A fresh install directory per test, with the real log in it and the fakes' call log beside it.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/identity/device_id_internal.h"
#include "modules/identity/testing.h"
#include "modules/logger/mylog.h"
#include "modules/settings/settings.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/support/fake_log.h"

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        root_ = scratch_.path();
        dir_ = root_ + "/install";
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        setenv("CAR_INSTALL_DIR", dir_.c_str(), 1);
        setenv("CAR_TEST_TIME_SCALE", "0.001", 1);
        setenv("CAR_FAKE_LOG", (root_ + "/fake.log").c_str(), 1);
        settings_load();
        ASSERT_EQ(mylog_init(), 0);
        device_identity_reset();
    }
    void TearDown() override {
        my_log_close();
        device_identity_reset();
        unsetenv("CAR_INSTALL_DIR");
        unsetenv("CAR_TEST_TIME_SCALE");
        unsetenv("CAR_FAKE_LOG");
        settings_load();
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    static void write(const std::string &p, const std::string &content) { harness_write_file(p, content); }
    static std::string read(const std::string &p) { return harness_read_file(p); }
    static bool exists(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    // Log lines (without their date and level) that contain text.
    std::vector<std::string> log_with(const std::string &text) const {
        return harness_lines_with(harness_read_lines(dir_ + "/log/log.log"), text);
    }
    bool logged(const std::string &text) const { return !log_with(text).empty(); }
    // How many log lines end with text.
    size_t lines_ending_with(const std::string &text) const {
        size_t n = 0;
        for (const std::string &l : log_with(text))
            if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) n++;
        return n;
    }
    std::vector<fake_call> fake_calls(const std::string &program) const {
        return fake_log_calls(root_ + "/fake.log", program);
    }

    harness_scratch_dir scratch_{"car-device"};
    std::string root_, dir_;
};
