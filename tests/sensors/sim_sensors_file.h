// Test helpers for the sensors: a CAR_SIM_SENSORS file in a temporary directory, the simulated
// board with its devices attached, and the board calls of a trace as text.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/sensors/sensors.h"
#include "platform/wiringpi/sim_board.h"
#include "platform/wiringpi/wiringPi.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_scratch_dir.h"

// Points CAR_SIM_SENSORS at a fresh file (set before any thread runs) and prepares the bus.
class SimSensors : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        path_ = scratch_.file("sensors");
        setenv("CAR_SIM_SENSORS", path_.c_str(), 1);
        sim_devices_install();
        sim_board_reset();
        ASSERT_EQ(softiic_init(), 0);
    }
    void TearDown() override { unsetenv("CAR_SIM_SENSORS"); }
    void values(const std::string &text) { harness_write_file(path_, text); }
    const std::string &path() const { return path_; }

  private:
    harness_scratch_dir scratch_{"car-sensors"};
    std::string path_;
};

// "name arg arg" for each call of a trace, without the time.
inline std::vector<std::string> call_texts(const std::vector<sim_call> &trace) {
    std::vector<std::string> out;
    for (const sim_call &c : trace) {
        std::string s = c.name;
        for (int i = 0; i < c.nargs; i++) s += " " + std::to_string(c.args[i]);
        out.push_back(s);
    }
    return out;
}
