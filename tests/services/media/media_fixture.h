// Shared fixture of the media tests: a scratch directory for the fakes' records and scenario
// files, the fakes as the only programs, and the short test waits.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/settings/settings.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/support/fake_log.h"

class MediaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
        log_ = dir_ + "/calls";
        canary_ = dir_ + "/canary";
        setenv("CAR_FAKE_LOG", log_.c_str(), 1);
        setenv("CAR_FAKE_DIR", dir_.c_str(), 1);
        setenv("CAR_TEST_TIME_SCALE", "0.01", 1);
        if (!getenv("CAR_SIM_BIN_DIRS")) setenv("CAR_SIM_BIN_DIRS", CAR_TEST_FAKES_DIR, 1);
        settings_load();
    }
    void TearDown() override {
        unsetenv("CAR_FAKE_LOG");
        unsetenv("CAR_FAKE_DIR");
    }
    // Writes a scenario file for the fakes (e.g. "ffplay.rc").
    void scenario(const std::string &name, const std::string &text) const {
        harness_write_file(dir_ + "/" + name, text);
    }
    std::vector<fake_call> calls() const { return fake_log_read(log_); }
    std::vector<fake_call> calls_of(const std::string &program) const {
        return fake_log_calls(log_, program);
    }
    bool canary_exists() const { return access(canary_.c_str(), F_OK) == 0; }

    harness_scratch_dir scratch_{"car-media"};
    std::string dir_;
    std::string log_;
    std::string canary_; // a file that only an injected command would create
};
