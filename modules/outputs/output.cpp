// The output layer over the board library: the registries of the model's outputs, their set-up
// and defaults, the guarded switch of one plain output, and the motors' hardware PWM set-up.
#include "modules/outputs/output.h"

#include <mutex>

#include "modules/logger/mylog.h"
#include "platform/wiringpi/softPwm.h"
#include "platform/wiringpi/wiringPi.h"

// Registries of the configured model's outputs; read-only after start-up.
static int g_gpiowpi[GPIOWPI_MAX];
static int g_gpiocount = 0;
static int g_gpioPwm[GPIOPWM_MAX];
static int g_gpio_softpwmcount = 0;

namespace {

// Recursive: a drive operation holds the gate across its writes and may switch a plain output
// through pin_value, which holds it again.
std::recursive_mutex s_gate;
bool s_gate_closed = false;          // guarded by s_gate
thread_local bool t_halting = false; // this thread is writing the halt's rest values

} // namespace

output_hold::output_hold() {
    s_gate.lock();
    open_ = !s_gate_closed || t_halting;
}

output_hold::~output_hold() { s_gate.unlock(); }

void output_halt(void (*rest)(int32_t), int32_t code) {
    {
        std::lock_guard<std::recursive_mutex> lock(s_gate);
        s_gate_closed = true;
    }
    // Not held across rest: a writer waiting for the gate (the firing task, which the close
    // ends and joins) must get it, find it closed and go on.
    t_halting = true;
    rest(code);
    t_halting = false;
}

bool output_digital_write(int pin, int level) {
    output_hold hold;
    if (hold.open()) digitalWrite(pin, level);
    return hold.open();
}

bool output_softpwm_write(int pin, int value) {
    output_hold hold;
    if (hold.open()) softPwmWrite(pin, value);
    return hold.open();
}

// Copies a list ended by -1 into a registry; a list longer than the registry is cut to it.
static int register_pins(const int *pins, int *registry, int capacity) {
    int n = 0;
    while (n < capacity && pins[n] != -1) {
        registry[n] = pins[n];
        n++;
    }
    return n;
}

void init_gpiowpi(const int *pins) {
    g_gpiocount = register_pins(pins, g_gpiowpi, GPIOWPI_MAX);
    for (int i = 0; i < g_gpiocount; i++) {
        pinMode(g_gpiowpi[i], OUTPUT);
        digitalWrite(g_gpiowpi[i], LOW);
    }
}

void init_gpiopwm(const int *pins) {
    g_gpio_softpwmcount = register_pins(pins, g_gpioPwm, GPIOPWM_MAX);
    for (int i = 0; i < g_gpio_softpwmcount; i++) softPwmCreate(g_gpioPwm[i], 0, 100);
}

// The low-voltage alarm's outputs keep their level across stops.
static bool is_alarm_pin(int pin) { return pin == 16 || pin == 20 || pin == 22; }

void pin_all_default(void) {
    for (int i = 0; i < g_gpiocount; i++)
        if (!is_alarm_pin(g_gpiowpi[i])) output_digital_write(g_gpiowpi[i], LOW);
}

void pwm_all_default(void) {
    for (int i = 0; i < g_gpio_softpwmcount; i++) output_softpwm_write(g_gpioPwm[i], 0);
}

void pin_value(int pin, int level) {
    bool registered = false;
    for (int i = 0; i < g_gpiocount && !registered; i++) registered = g_gpiowpi[i] == pin;
    if (!registered) return;
    if (level != 0 && level != 1) return;
    if (output_digital_write(pin, level)) my_zlog_debug("pin:%d,%d", pin, level);
}

bool output_is_softpwm(int pin) {
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        if (g_gpioPwm[i] == pin) return true;
    return false;
}

void physics_pwm_init(void) {
    pinMode(21, PWM_OUTPUT);
    pinMode(2, PWM_OUTPUT);
    pwmSetClock(21, 480);
    pwmSetRange(21, 1000);
    pwmSetClock(2, 480);
    pwmSetRange(2, 1000);
}

void output_registry_adopt(const int *gpio_pins, const int *softpwm_pins) {
    g_gpiocount = register_pins(gpio_pins, g_gpiowpi, GPIOWPI_MAX);
    g_gpio_softpwmcount = register_pins(softpwm_pins, g_gpioPwm, GPIOPWM_MAX);
}

void output_softpwm_all_low(void) {
    for (int i = 0; i < g_gpio_softpwmcount; i++) digitalWrite(g_gpioPwm[i], LOW);
}

int output_plain_count(void) { return g_gpiocount; }

int output_softpwm_count(void) { return g_gpio_softpwmcount; }

void output_registry_reset(void) {
    g_gpiocount = 0;
    g_gpio_softpwmcount = 0;
    std::lock_guard<std::recursive_mutex> lock(s_gate);
    s_gate_closed = false;
    t_halting = false;
}
