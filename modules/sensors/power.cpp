// The INA226 power monitor and the ADS1115 converter on the software I2C bus, and the turret
// angle and zone derived from converter input 2. Each operation holds g_i2c_mutex throughout.
#include <cmath>

#include "modules/logger/mylog.h"
#include "modules/sensors/sensors.h"
#include "platform/wiringpi/wiringPi.h"

namespace {

constexpr uint8_t INA226_WRITE = 0x80; // 7-bit address 0x40
constexpr uint8_t INA226_READ = 0x81;
constexpr uint8_t INA226_REG_CONFIG = 0x00;
constexpr uint8_t INA226_REG_BUS = 0x02;
constexpr uint8_t INA226_REG_CURRENT = 0x04;
constexpr uint8_t INA226_REG_CALIBRATION = 0x05;
constexpr uint16_t INA226_CONFIG = 0x4127; // 1 sample, 1.1 ms conversions, shunt and bus continuous

constexpr uint8_t ADS1115_WRITE = 0x90; // 7-bit address 0x48
constexpr uint8_t ADS1115_READ = 0x91;
constexpr uint8_t ADS1115_REG_CONVERSION = 0x00;
constexpr uint8_t ADS1115_REG_CONFIG = 0x01;
constexpr unsigned ADS1115_CONVERSION_WAIT_MS = 10; // one conversion at 128 SPS takes 7.8 ms

// Amperes per count of the current register; set once by the calibration at start-up.
float currentLSB = 0;

// The caller holds g_i2c_mutex.
void register_write(uint8_t address, uint8_t reg, uint16_t value) {
    i2c_start();
    i2c_write_byte(address);
    i2c_write_byte(reg);
    i2c_write_byte((uint8_t)(value >> 8));
    i2c_write_byte((uint8_t)(value & 0xFF));
    i2c_stop();
}

// The caller holds g_i2c_mutex.
int16_t register_read(uint8_t write_address, uint8_t read_address, uint8_t reg) {
    i2c_start();
    i2c_write_byte(write_address);
    i2c_write_byte(reg);
    i2c_start(); // repeated START: the register pointer stays set
    i2c_write_byte(read_address);
    uint8_t high = i2c_read_byte(1);
    uint8_t low = i2c_read_byte(0);
    i2c_stop();
    return (int16_t)(uint16_t)((high << 8) | low);
}

} // namespace

uint8_t ina226_configure(void) {
    std::lock_guard<std::mutex> lk(g_i2c_mutex);
    register_write(INA226_WRITE, INA226_REG_CONFIG, INA226_CONFIG);
    return 1;
}

uint8_t ina226_calibrate(float shunt_ohms, float max_current) {
    float lsb = max_current / 32767;
    float product = lsb * shunt_ohms;
    if (!(product > 0)) return 0; // no calibration value exists for these arguments
    double cal = 0.00512 / (double)product;
    if (!(cal < 4294967296.0)) return 0;
    currentLSB = lsb;
    uint16_t value = (uint16_t)((uint32_t)cal & 0xFFFF);
    std::lock_guard<std::mutex> lk(g_i2c_mutex);
    register_write(INA226_WRITE, INA226_REG_CALIBRATION, value);
    return 1;
}

float ina226_readbusvoltage(void) {
    int16_t raw;
    {
        std::lock_guard<std::mutex> lk(g_i2c_mutex);
        raw = register_read(INA226_WRITE, INA226_READ, INA226_REG_BUS);
    }
    return (float)(raw * 0.00125);
}

float ina226_readcurrent(void) {
    int16_t raw;
    {
        std::lock_guard<std::mutex> lk(g_i2c_mutex);
        raw = register_read(INA226_WRITE, INA226_READ, INA226_REG_CURRENT);
    }
    // The board presents the discharge current with the opposite sign.
    return -(float)raw * currentLSB;
}

// Sets up the power monitor, an INA226 despite the name: 0, -1 when it does not answer, -2 when
// it refuses the calibration.
int ina225_init(void) {
    if (ina226_configure() != 1) {
        my_zlog_warn("INA226初始化失败");
        return -1;
    }
    if (ina226_calibrate(0.01f, 5.0f) != 1) {
        my_zlog_warn("INA226校准失败");
        return -2;
    }
    return 0;
}

void ads1115_write_register(uint8_t reg, uint16_t value) { register_write(ADS1115_WRITE, reg, value); }

int16_t ads1115_read_conversion(void) {
    return register_read(ADS1115_WRITE, ADS1115_READ, ADS1115_REG_CONVERSION);
}

float ads1115_read_channel(int input) {
    if (input < 0 || input > 3) return -1.0f;
    // Start one single-shot conversion: input against ground, +-6.144 V, 128 SPS, no comparator.
    uint16_t config = (uint16_t)(0x8000 | ((4 + input) << 12) | 0x0100 | 0x0080 | 0x0003);
    int16_t raw;
    {
        // Held across the wait, so nobody reconfigures the converter mid-conversion.
        std::lock_guard<std::mutex> lk(g_i2c_mutex);
        ads1115_write_register(ADS1115_REG_CONFIG, config);
        delay(ADS1115_CONVERSION_WAIT_MS);
        raw = ads1115_read_conversion();
    }
    return (float)(raw * 6.144 / 32768);
}

double tank_angle(void) {
    float v = ads1115_read_channel(2);
    if (!(v > 0)) return 0;
    float hundredths = v * 360 / 5 * 100; // 5 V is a full turn
    return (double)std::round(hundredths) / 100;
}

// The turret zone (not an angle): 1 at 165 to 180 degrees, 2 at 181 to 195, else 0.
int angele_limit(void) {
    int a = (int)tank_angle();
    if (a > 164 && a <= 180) return 1;
    if (a > 179 && a <= 195) return 2;
    return 0;
}
