// The software I2C bus: the exact pin calls of each primitive, and the bus against the
// simulated INA226 and ADS1115 (acknowledges, data driven on SDA, an absent device).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/sensors/sim_sensors_file.h"

namespace {

const std::string D = "delayMicroseconds 5";

std::string pm(int pin, int mode) { return "pinMode " + std::to_string(pin) + " " + std::to_string(mode); }
std::string dw(int pin, int level) {
    return "digitalWrite " + std::to_string(pin) + " " + std::to_string(level);
}
const std::string READ_SDA = "digitalRead 0";

std::vector<std::string> expected_write(uint8_t byte) {
    std::vector<std::string> e{pm(0, 1)};
    for (int bit = 7; bit >= 0; bit--) {
        std::vector<std::string> step{dw(0, (byte >> bit) & 1), D, dw(1, 1), D, dw(1, 0), D};
        e.insert(e.end(), step.begin(), step.end());
    }
    std::vector<std::string> ack{pm(0, 0), D, dw(1, 1), D, READ_SDA, dw(1, 0), pm(0, 1), D};
    e.insert(e.end(), ack.begin(), ack.end());
    return e;
}

std::vector<std::string> expected_read(int ack) {
    std::vector<std::string> e{pm(0, 0)};
    for (int bit = 7; bit >= 0; bit--) {
        std::vector<std::string> step{dw(1, 1), D, READ_SDA, dw(1, 0), D};
        e.insert(e.end(), step.begin(), step.end());
    }
    std::vector<std::string> tail{pm(0, 1), dw(0, ack ^ 1), D, dw(1, 1), D, dw(1, 0), D, pm(0, 0)};
    e.insert(e.end(), tail.begin(), tail.end());
    return e;
}

struct primitive_case {
    const char *name;
    std::function<void()> run;
    std::vector<std::string> calls;
    int sda_mode_after; // 1 output, 0 input
};

class I2cBus : public SimSensors {};

TEST_F(I2cBus, EachPrimitiveIsItsExactSequenceOfPinCalls) {
    // clang-format off
    const primitive_case cases[] = {
        {"init", [] { softiic_init(); }, {pm(0, 1), pm(1, 1), dw(0, 1), dw(1, 1)}, 1},
        {"start", [] { i2c_start(); }, {pm(0, 1), dw(0, 1), dw(1, 1), D, dw(0, 0), D, dw(1, 0), D}, 1},
        {"stop", [] { i2c_stop(); }, {pm(0, 1), dw(0, 0), dw(1, 0), D, dw(1, 1), D, dw(0, 1), D}, 1},
        {"write 0xA5", [] { i2c_write_byte(0xA5); }, expected_write(0xA5), 1},
        {"write 0x00", [] { i2c_write_byte(0x00); }, expected_write(0x00), 1},
        {"read ack", [] { i2c_read_byte(1); }, expected_read(1), 0},
        {"read nack", [] { i2c_read_byte(0); }, expected_read(0), 0},
    };
    // clang-format on
    for (const primitive_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_trace_clear();
        c.run();
        EXPECT_EQ(call_texts(sim_trace()), c.calls);
        EXPECT_EQ(sim_pin(0).mode, c.sda_mode_after);
        EXPECT_EQ(sim_pin(1).mode, 1);
    }
}

// The SDA level (as driven, or -1 while SDA is an input) at every rising edge of SCL.
std::vector<int> sda_at_clock_rises(const std::vector<sim_call> &trace) {
    int sda_mode = 1, sda_level = 1;
    std::vector<int> out;
    for (const sim_call &c : trace) {
        std::string n = c.name;
        if (n == "pinMode" && c.args[0] == 0) sda_mode = c.args[1];
        if (n == "digitalWrite" && c.args[0] == 0) sda_level = c.args[1];
        if (n == "digitalWrite" && c.args[0] == 1 && c.args[1] == 1)
            out.push_back(sda_mode == 1 ? sda_level : -1);
    }
    return out;
}

TEST_F(I2cBus, WrittenByteGoesMostSignificantBitFirstThenANinthClockWithSdaReleased) {
    i2c_start();
    sim_trace_clear();
    i2c_write_byte(0xA5);
    EXPECT_EQ(sda_at_clock_rises(sim_trace()), (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1, -1}));
    i2c_stop();
}

TEST_F(I2cBus, ReadAcknowledgeDrivesSdaLowAndNotAcknowledgeHigh) {
    for (int ack : {1, 0}) {
        SCOPED_TRACE(ack);
        i2c_start();
        i2c_write_byte(0x81);
        sim_trace_clear();
        i2c_read_byte((uint8_t)ack);
        std::vector<int> levels = sda_at_clock_rises(sim_trace());
        ASSERT_EQ(levels.size(), 9u);
        EXPECT_EQ(levels[8], ack ? 0 : 1);
        for (int i = 0; i < 8; i++) EXPECT_EQ(levels[i], -1) << "bit " << i << " is read with SDA as input";
        i2c_stop();
    }
}

// Sends an address byte and returns the SDA level the device leaves during the ninth clock. A
// read address is followed by one not-acknowledged byte, as a device then drives SDA.
int address_acknowledge(uint8_t address) {
    i2c_start();
    for (int bit = 7; bit >= 0; bit--) {
        digitalWrite(0, (address >> bit) & 1);
        digitalWrite(1, 1);
        digitalWrite(1, 0);
    }
    pinMode(0, INPUT);
    digitalWrite(1, 1);
    int level = digitalRead(0);
    digitalWrite(1, 0);
    pinMode(0, OUTPUT);
    if (address & 1) i2c_read_byte(0);
    i2c_stop();
    return level;
}

TEST_F(I2cBus, DevicesAcknowledgeTheirAddressesAndNobodyElse) {
    struct {
        const char *file;
        uint8_t address;
        int level;
        // clang-format off
    } cases[] = {
        {"", 0x80, 0},               {"", 0x81, 0}, {"", 0x90, 0}, {"", 0x91, 0},
        {"", 0xA0, 1},               {"", 0x82, 1}, // 0x41: nobody there
        {"ina226=absent\n", 0x80, 1}, {"ina226=absent\n", 0x90, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " address byte 0x" << std::hex << (int)c.address);
        values(c.file);
        EXPECT_EQ(address_acknowledge(c.address), c.level);
    }
}

uint16_t read_register(uint8_t address, uint8_t reg) {
    i2c_start();
    i2c_write_byte((uint8_t)(address << 1));
    i2c_write_byte(reg);
    i2c_start();
    i2c_write_byte((uint8_t)((address << 1) | 1));
    uint8_t high = i2c_read_byte(1);
    uint8_t low = i2c_read_byte(0);
    i2c_stop();
    return (uint16_t)(high << 8 | low);
}

TEST_F(I2cBus, RegisterReadGetsTheBitsTheDeviceDrives) {
    EXPECT_EQ(read_register(0x40, 0xFE), 0x5449); // the INA226's manufacturer ID
    EXPECT_EQ(read_register(0x40, 0xFF), 0x2260);
    EXPECT_EQ(read_register(0x48, 0x03), 0x7FFF); // the ADS1115's high threshold at power-on
    EXPECT_EQ(sim_pin(0).mode, 1);
    EXPECT_EQ(digitalRead(0), 1) << "the bus rests high after STOP";
}

TEST_F(I2cBus, AbsentDeviceReadsAsAllOnes) {
    EXPECT_EQ(read_register(0x50, 0x00), 0xFFFF);
    values("ina226=absent\n");
    EXPECT_EQ(read_register(0x40, 0xFE), 0xFFFF);
    values("ina226=present\n");
    EXPECT_EQ(read_register(0x40, 0xFE), 0x5449);
}

} // namespace
