// A fresh install directory per test, with the real log in it and the fakes' call log beside it.
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/settings/settings.h"
#include "modules/identity/device_id_internal.h"
#include "modules/logger/mylog.h"
#include "tests/support/fake_log.h"

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/car-device-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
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
        nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    static void write(const std::string &p, const std::string &content) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }
    static std::string read(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static bool exists(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    // Log lines (without their date and level) that contain text.
    std::vector<std::string> log_with(const std::string &text) const {
        std::vector<std::string> out;
        std::istringstream in(read(dir_ + "/log/log.log"));
        std::string line;
        while (std::getline(in, line))
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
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

    std::string root_, dir_;

  private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
        remove(p);
        return 0;
    }
};
