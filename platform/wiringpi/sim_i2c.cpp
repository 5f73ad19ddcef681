// The simulated board's I2C devices: an INA226 power monitor at 0x40 and an ADS1115 converter
// at 0x48 on SDA pin 0 and SCL pin 1. The bus decodes START, STOP, bytes and acknowledges from
// the controller's pin calls, acknowledges its addresses and drives SDA during reads; the
// analog values come from the CAR_SIM_SENSORS file, read afresh at every START.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/wiringpi/sim_board.h"
#include "platform/wiringpi/wiringPi.h"

namespace {

constexpr int SDA = 0;
constexpr int SCL = 1;

struct sensor_values {
    double bus_voltage = 12.0; // volts
    double current = 0.10;     // battery discharge current, amperes
    double adc[4] = {0, 0, 0, 0};
    bool ina226_present = true;
};

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

bool parse_number(const char *text, double *out) {
    char *end = nullptr;
    double d = strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(d)) return false;
    *out = d;
    return true;
}

// Lines of key=value; unknown keys and unreadable values leave the defaults.
sensor_values load_values() {
    sensor_values v;
    const char *path = getenv("CAR_SIM_SENSORS");
    if (!path || !*path) return v;
    std::unique_ptr<FILE, file_closer> f(fopen(path, "re"));
    if (!f) return v;
    char line[256];
    while (fgets(line, sizeof line, f.get())) {
        line[strcspn(line, "\r\n")] = '\0';
        char *eq = strchr(line, '=');
        if (!eq) continue;
        *eq = '\0';
        const char *key = line;
        const char *value = eq + 1;
        double d;
        if (strcmp(key, "ina226") == 0) {
            if (strcmp(value, "present") == 0) v.ina226_present = true;
            if (strcmp(value, "absent") == 0) v.ina226_present = false;
        } else if (strcmp(key, "bus_voltage") == 0 && parse_number(value, &d)) {
            v.bus_voltage = d;
        } else if (strcmp(key, "current") == 0 && parse_number(value, &d)) {
            v.current = d;
        } else if (strncmp(key, "adc", 3) == 0 && key[3] >= '0' && key[3] <= '3' && key[4] == '\0' &&
                   parse_number(value, &d)) {
            v.adc[key[3] - '0'] = d;
        }
    }
    return v;
}

// Nearest code, saturated to [lo, hi].
int32_t to_code(double x, int32_t lo, int32_t hi) {
    double r = std::round(x);
    if (r < lo) return lo;
    if (r > hi) return hi;
    return (int32_t)r;
}

int32_t to_int16(double x) { return to_code(x, INT16_MIN, INT16_MAX); }

// A device with 16-bit registers behind a register pointer, high byte first.
class register_device {
  public:
    virtual ~register_device() = default;
    virtual int address() const = 0;
    virtual bool present(const sensor_values &) const { return true; }
    // A register as a read returns it now; false for no such register.
    virtual bool read_reg(uint8_t reg, const sensor_values &v, uint16_t *out) = 0;
    virtual void write_reg(uint8_t reg, uint16_t value, const sensor_values &v) = 0;

    void begin() { index_ = 0; }
    void write_byte(uint8_t b, const sensor_values &v) {
        if (index_ == 0) {
            pointer_ = b;
        } else if (index_ == 1) {
            pending_ = (uint16_t)(b << 8);
        } else if (index_ == 2) {
            write_reg(pointer_, (uint16_t)(pending_ | b), v);
        }
        if (index_ < 3) index_++;
    }
    uint8_t read_byte(const sensor_values &v) {
        if (index_ % 2 == 0 && !read_reg(pointer_, v, &latched_)) latched_ = 0xFFFF;
        uint8_t b = index_ % 2 == 0 ? (uint8_t)(latched_ >> 8) : (uint8_t)(latched_ & 0xFF);
        index_++;
        return b;
    }

  private:
    uint8_t pointer_ = 0;
    int index_ = 0;
    uint16_t pending_ = 0;
    uint16_t latched_ = 0;
};

// Bus 1.25 mV per code; shunt 2.5 uV per code across 0.01 ohm. The board presents the discharge
// current with a negative sign: current register = -(shunt code) x calibration / 2048.
class ina226 final : public register_device {
  public:
    int address() const override { return 0x40; }
    bool present(const sensor_values &v) const override { return v.ina226_present; }
    bool read_reg(uint8_t reg, const sensor_values &v, uint16_t *out) override {
        int32_t shunt = to_int16(v.current * 0.01 / 2.5e-6);
        int32_t bus = to_code(v.bus_voltage / 0.00125, 0, INT16_MAX);
        int32_t current = to_int16((double)(-(int64_t)shunt * calibration_ / 2048));
        switch (reg) {
        case 0x00: *out = config_; return true;
        case 0x01: *out = (uint16_t)(int16_t)shunt; return true;
        case 0x02: *out = (uint16_t)bus; return true;
        case 0x03:
            *out = (uint16_t)to_code(std::fabs((double)current) * bus / 20000, 0, UINT16_MAX);
            return true;
        case 0x04: *out = (uint16_t)(int16_t)current; return true;
        case 0x05: *out = calibration_; return true;
        case 0x06: *out = mask_; return true;
        case 0x07: *out = alert_; return true;
        case 0xFE: *out = 0x5449; return true; // manufacturer ID
        case 0xFF: *out = 0x2260; return true; // die ID
        default: return false;
        }
    }
    void write_reg(uint8_t reg, uint16_t value, const sensor_values &) override {
        switch (reg) {
        case 0x00:
            if (value & 0x8000) { // reset bit
                config_ = 0x4127;
                calibration_ = 0;
                mask_ = 0;
                alert_ = 0;
            } else {
                config_ = value;
            }
            break;
        case 0x05: calibration_ = value & 0x7FFF; break; // bit 15 is reserved
        case 0x06: mask_ = value; break;
        case 0x07: alert_ = value; break;
        default: break;
        }
    }

  private:
    uint16_t config_ = 0x4127;
    uint16_t calibration_ = 0; // uncalibrated: the current register reads 0
    uint16_t mask_ = 0;
    uint16_t alert_ = 0;
};

// Converts the input (or input pair) and with the full scale its configuration word selects.
class ads1115 final : public register_device {
  public:
    int address() const override { return 0x48; }
    bool read_reg(uint8_t reg, const sensor_values &v, uint16_t *out) override {
        switch (reg) {
        case 0x00:
            if (!(config_ & 0x0100)) convert(v); // continuous mode follows the input
            *out = (uint16_t)(int16_t)conversion_;
            return true;
        case 0x01: *out = (uint16_t)(config_ | 0x8000); return true; // never busy
        case 0x02: *out = lo_; return true;
        case 0x03: *out = hi_; return true;
        default: return false;
        }
    }
    void write_reg(uint8_t reg, uint16_t value, const sensor_values &v) override {
        switch (reg) {
        case 0x01:
            config_ = value;
            if ((value & 0x8000) || !(value & 0x0100)) convert(v);
            break;
        case 0x02: lo_ = value; break;
        case 0x03: hi_ = value; break;
        default: break;
        }
    }
    uint16_t config_written() const { return config_; }

  private:
    void convert(const sensor_values &v) {
        static const double full_scale[8] = {6.144, 4.096, 2.048, 1.024, 0.512, 0.256, 0.256, 0.256};
        int mux = (config_ >> 12) & 7;
        double in;
        switch (mux) {
        case 0: in = v.adc[0] - v.adc[1]; break;
        case 1: in = v.adc[0] - v.adc[3]; break;
        case 2: in = v.adc[1] - v.adc[3]; break;
        case 3: in = v.adc[2] - v.adc[3]; break;
        default: in = v.adc[mux - 4]; break;
        }
        conversion_ = to_int16(in / full_scale[(config_ >> 9) & 7] * 32768);
    }

    uint16_t config_ = 0x8583;
    int32_t conversion_ = 0;
    uint16_t lo_ = 0x8000;
    uint16_t hi_ = 0x7FFF;
};

class i2c_bus final : public sim_device {
  public:
    void on_pin(int pin, int mode, int level) override {
        std::lock_guard<std::mutex> lk(mutex_);
        if (pin == SDA) {
            sda_mode_ = mode;
            sda_out_ = level;
        } else if (pin == SCL) {
            scl_mode_ = mode;
            scl_out_ = level;
        } else {
            return;
        }
        int sda = sda_line(), scl = scl_line();
        if (scl == 1 && last_scl_ == 1 && sda != last_sda_) {
            if (sda == 0) on_start();
            else on_stop();
        } else if (scl == 1 && last_scl_ == 0) {
            on_rise(sda);
        } else if (scl == 0 && last_scl_ == 1) {
            on_fall();
        }
        last_sda_ = sda_line();
        last_scl_ = scl;
    }

    bool drive(int pin, int *level) override {
        std::lock_guard<std::mutex> lk(mutex_);
        if (pin != SDA || sda_mode_ == OUTPUT) return false;
        *level = sda_line();
        return true;
    }

    int inspect(int address, int reg) {
        std::lock_guard<std::mutex> lk(mutex_);
        register_device *d = find(address);
        if (!d || reg < 0 || reg > 0xFF) return -1;
        if (address == ads_.address() && reg == 0x01) return ads_.config_written();
        uint16_t value;
        if (!d->read_reg((uint8_t)reg, load_values(), &value)) return -1;
        return value;
    }

  private:
    enum phase { IDLE, RECEIVE, ACK_OUT, TRANSMIT, ACK_IN };

    // Open-drain data line: high unless the controller drives it low or a device pulls it low.
    int sda_line() const {
        int master = sda_mode_ == OUTPUT ? sda_out_ : 1;
        return master && !pull_low_ ? 1 : 0;
    }
    int scl_line() const { return scl_mode_ == OUTPUT ? scl_out_ : 1; }

    register_device *find(int address) {
        if (address == ina_.address()) return &ina_;
        if (address == ads_.address()) return &ads_;
        return nullptr;
    }

    void on_start() {
        values_ = load_values();
        phase_ = RECEIVE;
        bits_ = 0;
        shift_ = 0;
        address_byte_ = true;
        selected_ = nullptr;
        pull_low_ = false;
    }

    void on_stop() {
        phase_ = IDLE;
        selected_ = nullptr;
        pull_low_ = false;
    }

    void on_rise(int sda) {
        if (phase_ == RECEIVE && bits_ < 8) {
            shift_ = (uint8_t)((shift_ << 1) | sda);
            bits_++;
        } else if (phase_ == ACK_IN) {
            acked_ = sda == 0;
        }
    }

    void transmit_next() {
        tx_ = selected_->read_byte(values_);
        bits_ = 0;
        phase_ = TRANSMIT;
        pull_low_ = !(tx_ & 0x80);
    }

    void on_fall() {
        switch (phase_) {
        case RECEIVE:
            if (bits_ < 8) break;
            if (address_byte_) {
                address_byte_ = false;
                reading_ = shift_ & 1;
                register_device *d = find(shift_ >> 1);
                if (!d || !d->present(values_)) { // nobody answers: the line stays high
                    phase_ = IDLE;
                    break;
                }
                selected_ = d;
                selected_->begin();
            } else {
                selected_->write_byte(shift_, values_);
            }
            pull_low_ = true; // acknowledge during the ninth clock
            phase_ = ACK_OUT;
            break;
        case ACK_OUT:
            pull_low_ = false;
            if (reading_) {
                transmit_next();
            } else {
                phase_ = RECEIVE;
                bits_ = 0;
                shift_ = 0;
            }
            break;
        case TRANSMIT:
            bits_++;
            if (bits_ == 8) {
                pull_low_ = false; // released for the controller's acknowledge
                phase_ = ACK_IN;
            } else {
                pull_low_ = !((tx_ >> (7 - bits_)) & 1);
            }
            break;
        case ACK_IN:
            if (acked_) transmit_next();
            else phase_ = IDLE; // not acknowledged: the controller ends with STOP
            break;
        case IDLE: break;
        }
    }

    std::mutex mutex_; // guards everything below (inspection runs outside the board lock)
    int sda_mode_ = -1, sda_out_ = 1, scl_mode_ = -1, scl_out_ = 1;
    int last_sda_ = 1, last_scl_ = 1;
    bool pull_low_ = false;
    phase phase_ = IDLE;
    int bits_ = 0;
    uint8_t shift_ = 0;
    uint8_t tx_ = 0;
    bool address_byte_ = false;
    bool reading_ = false;
    bool acked_ = false;
    register_device *selected_ = nullptr;
    sensor_values values_;
    ina226 ina_;
    ads1115 ads_;
};

i2c_bus g_bus;

} // namespace

sim_device *sim_i2c_bus(void) { return &g_bus; }

int sim_i2c_register(int address, int reg) { return g_bus.inspect(address, reg); }
