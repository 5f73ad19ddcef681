// Inspection and wiring of the simulated board, for tests and the simulated devices.
// Nothing of the controller includes this; only tests and the board's device models do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One recorded library call.
struct sim_call {
    int64_t t_ns;     // CLOCK_MONOTONIC when the call was made
    const char *name; // "pwmWrite", "digitalWrite", ... (static text)
    int nargs;        // how many of args are used
    int args[3];      // its integer arguments, in order
};

enum { SIM_PINS = 64 };

// Pin state as the simulated board holds it.
struct sim_pin_state {
    int mode;       // -1 never set, else 0 input, 1 output, 2 hardware PWM
    int level;      // last digitalWrite level
    int pwm_clock;  // hardware PWM divisor, 0 unset
    int pwm_range;  // hardware PWM range, 0 unset
    int pwm_value;  // last pwmWrite value, -1 never written
    int soft_range; // software PWM range, 0 if no generator
    int soft_value; // last software PWM value, -1 never written
};

// A device hanging on the board's pins (the I2C devices, the infrared loopback).
// Callbacks run with the board's lock held: they must not call the board library.
struct sim_device {
    virtual ~sim_device() = default;
    // A pin's mode or output level changed (mode, and level when it is an output).
    virtual void on_pin(int pin, int mode, int level) = 0;
    // A read of an input pin: return true and set *level to drive it, false to leave it alone.
    virtual bool drive(int pin, int *level) = 0;
};

// Copy of the in-memory trace, in call order. The in-memory trace records nothing until the
// first sim_trace_clear(), so a long-running controller does not accumulate it; it then
// keeps at most SIM_TRACE_MAX calls, dropping the oldest.
enum { SIM_TRACE_MAX = 1 << 20 };
std::vector<sim_call> sim_trace(void);
// Forget the recorded calls and record from now on.
void sim_trace_clear(void);
// Record calls on pins 0 and 1 (the I2C lines) in memory too; on by default.
void sim_trace_i2c(bool on);

// Closes the CAR_SIM_TRACE file; the next call reads CAR_SIM_TRACE and CAR_SIM_TRACE_I2C
// again and reopens it (tests that change them within one process).
void sim_trace_file_reopen(void);

// Current state of one pin.
sim_pin_state sim_pin(int pin);
// Back to a fresh board: pin state, trace; devices stay attached.
void sim_board_reset(void);

// Attach a device model; the board does not own it. Detach before destroying it.
void sim_board_attach(sim_device *dev);
void sim_board_detach(sim_device *dev);

// A level an input pin reads when nothing drives it (default 1: pulled up).
void sim_set_input_level(int pin, int level);

// Format one call the way the trace file does: "<ns> <name> <args...>".
std::string sim_call_text(const sim_call &c);

// Attaches the board's built-in device models (the I2C devices, the infrared loopback).
// wiringPiSetup calls it once; tests may call it again after detaching.
void sim_devices_install(void);

// The built-in device models (sim_i2c.cpp, sim_ir.cpp).
sim_device *sim_i2c_bus(void);
sim_device *sim_ir_loopback(void);
// A register of the simulated I2C device at a 7-bit address as a read would return it now
// (ADS1115 register 1: the configuration word last written); -1 for no such device or register.
int sim_i2c_register(int address, int reg);
// Joins the infrared sender (pin 25) to the receiver (pin 6); off until a test turns it on.
// While joined and pin 6 is an input, pin 6 reads the inverse of pin 25: an infrared receiver
// module's output is active low.
void sim_ir_join(bool on);
