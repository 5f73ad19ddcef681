// The I2C bus driven in software on two GPIO pins: start, stop, one byte out, one byte in.
// Every step is one board call or one 5 us delay; the sensors rely on the exact order.
#include "modules/sensors/sensors.h"
#include "platform/wiringpi/wiringPi.h"

// The bus lines: SDA on pin 0, SCL on pin 1.
static constexpr int sda_pin = 0;
static constexpr int scl_pin = 1;
std::mutex g_i2c_mutex;

void i2c_delay(void) { delayMicroseconds(5); }

int softiic_init(void) {
    pinMode(sda_pin, OUTPUT);
    pinMode(scl_pin, OUTPUT);
    digitalWrite(sda_pin, HIGH);
    digitalWrite(scl_pin, HIGH);
    return 0;
}

void i2c_start(void) {
    pinMode(sda_pin, OUTPUT);
    digitalWrite(sda_pin, HIGH);
    digitalWrite(scl_pin, HIGH);
    i2c_delay();
    digitalWrite(sda_pin, LOW); // SDA falls while SCL is high
    i2c_delay();
    digitalWrite(scl_pin, LOW);
    i2c_delay();
}

void i2c_stop(void) {
    pinMode(sda_pin, OUTPUT);
    digitalWrite(sda_pin, LOW);
    digitalWrite(scl_pin, LOW);
    i2c_delay();
    digitalWrite(scl_pin, HIGH);
    i2c_delay();
    digitalWrite(sda_pin, HIGH); // SDA rises while SCL is high
    i2c_delay();
}

void i2c_write_byte(uint8_t byte) {
    pinMode(sda_pin, OUTPUT);
    for (int bit = 7; bit >= 0; bit--) {
        digitalWrite(sda_pin, (byte >> bit) & 1);
        i2c_delay();
        digitalWrite(scl_pin, HIGH);
        i2c_delay();
        digitalWrite(scl_pin, LOW);
        i2c_delay();
    }
    // Ninth clock: the device's acknowledge, sampled but not judged (the readings are).
    pinMode(sda_pin, INPUT);
    i2c_delay();
    digitalWrite(scl_pin, HIGH);
    i2c_delay();
    (void)digitalRead(sda_pin);
    digitalWrite(scl_pin, LOW);
    pinMode(sda_pin, OUTPUT);
    i2c_delay();
}

uint8_t i2c_read_byte(uint8_t ack) {
    uint8_t value = 0;
    pinMode(sda_pin, INPUT);
    for (int bit = 7; bit >= 0; bit--) {
        digitalWrite(scl_pin, HIGH);
        i2c_delay();
        if (digitalRead(sda_pin)) value |= (uint8_t)(1u << bit);
        digitalWrite(scl_pin, LOW);
        i2c_delay();
    }
    // Ninth clock: low acknowledges (more bytes wanted), high ends the read.
    pinMode(sda_pin, OUTPUT);
    digitalWrite(sda_pin, (ack ^ 1) & 1);
    i2c_delay();
    digitalWrite(scl_pin, HIGH);
    i2c_delay();
    digitalWrite(scl_pin, LOW);
    i2c_delay();
    pinMode(sda_pin, INPUT);
    return value;
}
