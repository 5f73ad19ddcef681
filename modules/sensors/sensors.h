// Sensors and peripherals: the bit-banged I2C bus, the power monitor and converter, the turret
// angle, board status, the low-voltage alarm and the infrared link.
#pragma once

#include <cstdint>
#include <mutex>

// I2C bus lines and primitives.
extern int sda_pin;
extern int scl_pin;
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

// Infrared NEC link.
int infrared_Init(void);
void pad_and_convert(const char *hex, uint32_t *codes, int *count);
void sendNEC(uint32_t code);
void sendHexString(const char *hex);
void receiveNEC_Multi(int count);
