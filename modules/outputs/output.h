// The output layer: plain and software-PWM outputs, the two hardware PWM channels.
#pragma once

#include <cstdint>

// The model's outputs are registered once by the set-up calls at start-up, in the order of its
// pin lists; a list longer than its registry is cut to the registry's capacity.
enum { GPIOWPI_MAX = 40, GPIOPWM_MAX = 30 };

void init_gpiowpi(const int *pins); // plain outputs, list ended by -1
void init_gpiopwm(const int *pins); // software-PWM outputs, list ended by -1
void pin_all_default(void);
void pwm_all_default(void);
void pin_value(int pin, int level);
void physics_pwm_init(void);
// Whether the pin is one of the registered software-PWM outputs.
bool output_is_softpwm(int pin);

// The halt gate. Every write to an output after start-up is made while holding it, and only
// while it is open. The halt closes it for good: it waits for a write in progress, lets its own
// thread write the rest values, and from then on nobody writes, so nothing lands after them.
// Holds nest within one thread (a drive operation that switches a plain output).
class output_hold {
  public:
    output_hold();
    ~output_hold();
    output_hold(const output_hold &) = delete;
    output_hold &operator=(const output_hold &) = delete;
    // Whether writes may be made now.
    bool open() const { return open_; }

  private:
    bool open_;
};
// Closes the gate, then runs rest(code) as the one thread that may still write.
void output_halt(void (*rest)(int32_t), int32_t code);
// The board's write calls, each made only while the gate is open; true when it was made.
bool output_digital_write(int pin, int level);
bool output_softpwm_write(int pin, int value);
// The rest program's registries: the model's pins as an earlier process configured them, taken
// over without a call to the board, so that the stop operations find them.
void output_registry_adopt(const int *gpio_pins, const int *softpwm_pins);
// Drives every registered software-PWM output low: the level a generator at 0 holds, for a
// process that has no generator running (the generators ended with the process that made them).
void output_softpwm_all_low(void);
