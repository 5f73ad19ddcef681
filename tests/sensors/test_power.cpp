// Power and analog sensing end to end through the simulated INA226 and ADS1115: register
// codes, calibration, conversions and their signs, configuration words, angle and zones.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "tests/sensors/sim_sensors_file.h"

namespace {

constexpr int INA226 = 0x40;
constexpr int ADS1115 = 0x48;

class Power : public SimSensors {};

TEST_F(Power, BusVoltageFromItsRegister) {
    struct {
        const char *file;
        int code;
        float volts;
        // clang-format off
    } cases[] = {
        {"bus_voltage=12.0\n", 9600, 12.0f},
        {"", 9600, 12.0f}, // the default
        {"bus_voltage=12.34\n", 9872, 12.34f},
        {"bus_voltage=0\n", 0, 0.0f},
        {"bus_voltage=50\n", 0x7FFF, 40.95875f}, // saturates
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        values(c.file);
        EXPECT_EQ(sim_i2c_register(INA226, 0x02), c.code);
        EXPECT_FLOAT_EQ(ina226_readbusvoltage(), c.volts);
    }
}

TEST_F(Power, MissingPowerMonitorReadsAllOnes) {
    values("ina226=absent\nbus_voltage=12\n");
    EXPECT_FLOAT_EQ(ina226_readbusvoltage(), -0.00125f);
}

TEST_F(Power, CalibrationThenCurrentWithTheBoardsSign) {
    ASSERT_EQ(ina225_init(), 0);
    EXPECT_EQ(sim_i2c_register(INA226, 0x00), 0x4127);
    EXPECT_EQ(sim_i2c_register(INA226, 0x05), 3355);
    struct {
        const char *file;
        int code;
        float amperes;
        // clang-format off
    } cases[] = {
        // A register of 1000 is a charging current here: the board inverts the sign.
        {"current=-0.15275\n", 1000, -0.1526f},
        {"current=0.10\n", (uint16_t)-655, 0.0999f},
        {"current=0\n", 0, 0.0f},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        values(c.file);
        EXPECT_EQ(sim_i2c_register(INA226, 0x04), c.code);
        EXPECT_NEAR(ina226_readcurrent(), c.amperes, 5e-5);
    }
}

TEST_F(Power, CalibrationRefusesArgumentsWithoutAValue) {
    EXPECT_EQ(ina226_calibrate(0.0f, 5.0f), 0);
    EXPECT_EQ(ina226_calibrate(0.01f, -1.0f), 0);
    EXPECT_EQ(ina226_calibrate(NAN, 5.0f), 0);
}

TEST_F(Power, EachInputIsConfiguredWithItsWordAndConvertedAfterTenMilliseconds) {
    values("adc0=0.5\nadc1=1.5\nadc2=2.5\nadc3=3.5\n");
    const struct {
        int input;
        int word;
        float volts;
    } cases[] = {{0, 0xC183, 0.5f}, {1, 0xD183, 1.5f}, {2, 0xE183, 2.5f}, {3, 0xF183, 3.5f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        sim_trace_clear();
        EXPECT_NEAR(ads1115_read_channel(c.input), c.volts, 0.0002);
        EXPECT_EQ(sim_i2c_register(ADS1115, 0x01), c.word);
        std::vector<std::string> calls = call_texts(sim_trace());
        auto wait = std::find(calls.begin(), calls.end(), "delay 10");
        ASSERT_NE(wait, calls.end());
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "delay 10"), 1);
        EXPECT_GT(std::count(calls.begin(), wait, "digitalWrite 1 1"), 36) << "configuration written before";
        EXPECT_GT(std::count(wait, calls.end(), "digitalWrite 1 1"), 40) << "conversion read after";
    }
}

TEST_F(Power, InvalidInputReturnsMinusOneWithoutBusTraffic) {
    for (int input : {-1, 4}) {
        sim_trace_clear();
        EXPECT_FLOAT_EQ(ads1115_read_channel(input), -1.0f);
        EXPECT_TRUE(sim_trace().empty());
    }
}

TEST_F(Power, ConversionCodesSaturateAtTheSixteenBitLimits) {
    values("adc2=7\n");
    EXPECT_NEAR(ads1115_read_channel(2), 6.1438, 1e-4);
    EXPECT_EQ(sim_i2c_register(ADS1115, 0x00), 0x7FFF);
    values("adc2=-7\n");
    EXPECT_FLOAT_EQ(ads1115_read_channel(2), -6.144f);
    EXPECT_EQ(sim_i2c_register(ADS1115, 0x00), 0x8000);
}

TEST_F(Power, TurretAngleAndZoneEdges) {
    // Converter voltages of exact codes, so the angles land on the edges of the zones.
    const struct {
        double volts;
        double angle;
        int zone;
        // clang-format off
    } cases[] = {
        {2.2914375, 164.98, 0}, {2.291625, 165.00, 1}, {2.4999375, 180.00, 1}, {2.5138125, 180.99, 1},
        {2.514, 181.01, 2},     {2.722125, 195.99, 2}, {2.7223125, 196.01, 0}, {1.2500625, 90.00, 0},
        {0, 0, 0},              {-0.5, 0, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.volts);
        char text[64];
        snprintf(text, sizeof text, "adc2=%.9f\n", c.volts);
        values(text);
        EXPECT_DOUBLE_EQ(tank_angle(), c.angle);
        EXPECT_EQ(angele_limit(), c.zone);
    }
}

TEST_F(Power, OperationsWaitForTheBusLock) {
    std::atomic<bool> done{false};
    sim_trace_clear();
    std::thread reader;
    {
        std::lock_guard<std::mutex> lk(g_i2c_mutex);
        reader = std::thread([&] {
            ina226_readbusvoltage();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done);
        EXPECT_TRUE(sim_trace().empty());
    }
    reader.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(sim_trace().empty());
}

TEST_F(Power, ConcurrentReadersNeverMixTheirTransactions) {
    values("bus_voltage=12.0\nadc2=2.5\n");
    std::atomic<int> wrong_angle{0}, wrong_voltage{0};
    std::thread angle([&] {
        for (int i = 0; i < 20; i++)
            if (tank_angle() != 180.0) wrong_angle++;
    });
    std::thread voltage([&] {
        for (int i = 0; i < 200; i++)
            if (ina226_readbusvoltage() != 12.0f) wrong_voltage++;
    });
    angle.join();
    voltage.join();
    EXPECT_EQ(wrong_angle, 0);
    EXPECT_EQ(wrong_voltage, 0);
}

} // namespace
