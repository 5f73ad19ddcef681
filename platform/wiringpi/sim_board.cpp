// The simulated board: pin state, the call trace (in memory and in the CAR_SIM_TRACE file)
// and the devices attached to its pins.
#include "platform/wiringpi/sim_board.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/wiringpi/softPwm.h"
#include "platform/wiringpi/wiringPi.h"

namespace {

std::mutex g_board_lock; // guards everything below
sim_pin_state g_pins[SIM_PINS];
int g_input_level[SIM_PINS];
std::deque<sim_call> g_trace;
bool g_recording = false;
bool g_trace_i2c_mem = true;
std::vector<sim_device *> g_devices;

int g_trace_fd = -2; // -2 not opened yet, -1 no trace file
bool g_trace_i2c_file = false;

void reset_pins_locked() {
    for (int i = 0; i < SIM_PINS; i++) {
        g_pins[i] = sim_pin_state{-1, 0, 0, 0, -1, 0, -1};
        g_input_level[i] = 1;
    }
}

struct board_init {
    board_init() { reset_pins_locked(); }
} g_board_init;

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool valid_pin(int pin) { return pin >= 0 && pin < SIM_PINS; }

bool is_i2c_call(const char *name, int nargs, const int *args) {
    if (strcmp(name, "delayMicroseconds") == 0) return true;
    if (strcmp(name, "delay") == 0) return false;
    return nargs > 0 && (args[0] == 0 || args[0] == 1);
}

void open_trace_file_locked() {
    if (g_trace_fd != -2) return;
    g_trace_fd = -1;
    const char *path = getenv("CAR_SIM_TRACE");
    const char *i2c = getenv("CAR_SIM_TRACE_I2C");
    g_trace_i2c_file = i2c && strcmp(i2c, "1") == 0;
    if (!path || !*path) return;
    g_trace_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_trace_fd < 0) fprintf(stderr, "sim board: cannot open trace file %s: %s\n", path, strerror(errno));
}

std::string call_text(const sim_call &c) {
    char line[128];
    int n = snprintf(line, sizeof line, "%lld %s", (long long)c.t_ns, c.name);
    for (int i = 0; i < c.nargs && n < (int)sizeof line; i++)
        n += snprintf(line + n, sizeof line - n, " %d", c.args[i]);
    return line;
}

// Records one call; the caller holds g_board_lock.
void record_locked(const char *name, int nargs, int a0 = 0, int a1 = 0, int a2 = 0) {
    sim_call c{now_ns(), name, nargs, {a0, a1, a2}};
    bool i2c = is_i2c_call(name, nargs, c.args);
    if (g_recording && (g_trace_i2c_mem || !i2c)) {
        if (g_trace.size() >= SIM_TRACE_MAX) g_trace.pop_front();
        g_trace.push_back(c);
    }
    open_trace_file_locked();
    if (g_trace_fd >= 0 && (!i2c || g_trace_i2c_file)) {
        std::string line = call_text(c) + "\n";
        // One write per line: the file is read live while the controller runs.
        ssize_t w = write(g_trace_fd, line.data(), line.size());
        (void)w;
    }
}

void notify_locked(int pin) {
    for (sim_device *d : g_devices) d->on_pin(pin, g_pins[pin].mode, g_pins[pin].level);
}

void sleep_ns(long long ns) {
    struct timespec ts;
    ts.tv_sec = ns / 1000000000LL;
    ts.tv_nsec = ns % 1000000000LL;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

extern "C" {

int wiringPiSetup(void) {
    {
        std::lock_guard<std::mutex> lk(g_board_lock);
        record_locked("wiringPiSetup", 0);
        const char *fail = getenv("CAR_SIM_FAIL_SETUP");
        if (fail && strcmp(fail, "1") == 0) return -1;
    }
    static std::once_flag devices_once;
    std::call_once(devices_once, sim_devices_install);
    return 0;
}

void pinMode(int pin, int mode) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    record_locked("pinMode", 2, pin, mode);
    if (!valid_pin(pin)) return;
    g_pins[pin].mode = mode;
    notify_locked(pin);
}

void digitalWrite(int pin, int value) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    record_locked("digitalWrite", 2, pin, value);
    if (!valid_pin(pin)) return;
    g_pins[pin].level = value ? 1 : 0;
    notify_locked(pin);
}

int digitalRead(int pin) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    record_locked("digitalRead", 1, pin);
    if (!valid_pin(pin)) return 0;
    for (sim_device *d : g_devices) {
        int level;
        if (d->drive(pin, &level)) return level ? 1 : 0;
    }
    if (g_pins[pin].mode == OUTPUT) return g_pins[pin].level;
    return g_input_level[pin];
}

void pwmSetClock(int pin, int divisor) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    record_locked("pwmSetClock", 2, pin, divisor);
    if (valid_pin(pin)) g_pins[pin].pwm_clock = divisor;
}

void pwmSetRange(int pin, unsigned int range) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    record_locked("pwmSetRange", 2, pin, (int)range);
    if (valid_pin(pin)) g_pins[pin].pwm_range = (int)range;
}

void pwmWrite(int pin, int value) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    record_locked("pwmWrite", 2, pin, value);
    if (valid_pin(pin)) g_pins[pin].pwm_value = value;
}

int softPwmCreate(int pin, int initialValue, int pwmRange) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    record_locked("softPwmCreate", 3, pin, initialValue, pwmRange);
    if (!valid_pin(pin) || pwmRange <= 0) return -1;
    g_pins[pin].soft_range = pwmRange;
    g_pins[pin].soft_value = initialValue;
    return 0;
}

void softPwmWrite(int pin, int value) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    record_locked("softPwmWrite", 2, pin, value);
    if (!valid_pin(pin) || g_pins[pin].soft_range <= 0) return;
    g_pins[pin].soft_value = std::clamp(value, 0, g_pins[pin].soft_range);
}

void delay(unsigned int howLong) {
    {
        std::lock_guard<std::mutex> lk(g_board_lock);
        record_locked("delay", 1, (int)howLong);
    }
    sleep_ns((long long)howLong * 1000000LL);
}

void delayMicroseconds(unsigned int howLong) {
    {
        std::lock_guard<std::mutex> lk(g_board_lock);
        record_locked("delayMicroseconds", 1, (int)howLong);
    }
    // Short waits are spun, as on the board: a sleep of a few microseconds takes some fifty
    // here (the kernel's timer slack), which would slow the bit-banged bus tenfold.
    if (howLong < 100) {
        int64_t end = now_ns() + (int64_t)howLong * 1000LL;
        while (now_ns() < end) {
        }
        return;
    }
    sleep_ns((long long)howLong * 1000LL);
}

} // extern "C"

std::vector<sim_call> sim_trace(void) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    return std::vector<sim_call>(g_trace.begin(), g_trace.end());
}

void sim_trace_clear(void) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    g_trace.clear();
    g_recording = true;
}

void sim_trace_i2c(bool on) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    g_trace_i2c_mem = on;
}

void sim_trace_file_reopen(void) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    if (g_trace_fd >= 0) close(g_trace_fd);
    g_trace_fd = -2;
}

sim_pin_state sim_pin(int pin) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    if (!valid_pin(pin)) return sim_pin_state{-1, 0, 0, 0, -1, 0, -1};
    return g_pins[pin];
}

void sim_board_reset(void) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    reset_pins_locked();
    g_trace.clear();
}

void sim_board_attach(sim_device *dev) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    if (std::find(g_devices.begin(), g_devices.end(), dev) == g_devices.end()) g_devices.push_back(dev);
}

void sim_board_detach(sim_device *dev) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    g_devices.erase(std::remove(g_devices.begin(), g_devices.end(), dev), g_devices.end());
}

void sim_set_input_level(int pin, int level) {
    std::lock_guard<std::mutex> lk(g_board_lock);
    if (valid_pin(pin)) g_input_level[pin] = level ? 1 : 0;
}

std::string sim_call_text(const sim_call &c) { return call_text(c); }
