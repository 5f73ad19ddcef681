// Sensors and peripherals: the bit-banged I2C bus, the power monitor and converter, the turret
// angle, board status, the low-voltage alarm and the infrared link.
#pragma once

#include <cstdint>
#include <mutex>

// I2C bus primitives (SDA on pin 0, SCL on pin 1).
extern std::mutex g_i2c_mutex; // held for each whole device operation
int softiic_init(void);
void i2c_start(void);
void i2c_stop(void);
void i2c_write_byte(uint8_t byte);
uint8_t i2c_read_byte(uint8_t ack);
void i2c_delay(void);

// Power monitor and analog converter.
uint8_t ina226_configure(void);
uint8_t ina226_calibrate(float shunt_ohms, float max_current);
float ina226_readbusvoltage(void);
float ina226_readcurrent(void);
int ina225_init(void);
// The converter's two transactions; the caller holds g_i2c_mutex (ads1115_read_channel does).
void ads1115_write_register(uint8_t reg, uint16_t value);
int16_t ads1115_read_conversion(void);
float ads1115_read_channel(int input);
double tank_angle(void);
int angele_limit(void);

// Board status and the voltage alarm.
extern char g_temperature[20];
extern char g_ip_address[16];
int heat_tem(void);
int ipaddr_obtain(void);
int alarm_control(float voltage);
int alarm_control_open(float voltage);
int alarm_control_close(float voltage);
int alarm_highest(int level);
int alarm_low(int level);
// The address ipaddr_obtain keeps from an interface list: its last IPv4 entry.
struct ifaddrs;
int ipaddr_from_list(const struct ifaddrs *list);

// Infrared NEC link: sender on pin 25, receiver (active low) on pin 6.
enum {
    IR_OK = 0,
    IR_ERR_TOO_LONG = -1, // send text longer than 16 characters
    IR_ERR_NOT_HEX = -2,  // send text missing or with a character that is not a hexadecimal digit
    IR_ERR_COUNT = -3,    // receive count outside 1 to IR_RECEIVE_MAX
    IR_ERR_TIMEOUT = -4,  // no complete frame within the wait
};
enum { IR_RECEIVE_MAX = 4, IR_RECEIVE_WAIT_MS = 10000 };
int infrared_Init(void);
// Left-pads hex to 16 digits and splits it into two codes; *count becomes 2, or 0 when refused.
int pad_and_convert(const char *hex, uint32_t *codes, int *count);
void sendNEC(uint32_t code);
int sendHexString(const char *hex);
// Receives count codes, each frame beginning within wait_ms of the call or the previous frame.
int infrared_receive(uint32_t *codes, int count, int wait_ms);
// Receives count codes (each within IR_RECEIVE_WAIT_MS) and prints them on standard output.
int receiveNEC_Multi(int count);
// The link's clock and sleeps are the monotonic clock and delay_us, both through the
// system-call table of modules/runtime/sys.h.
