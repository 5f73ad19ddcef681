// The model table: one row per served model, keyed by its model code (characters 3 to 6 of the
// device ID). Whatever differs between models is a column of its row or lives in the drive file
// the row names (the band tables); nothing else in the controller tests a model code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/drivers/tank_shot.h"
#include "modules/outputs/output.h"

enum { MODEL_NAME_LEN = 20, MODEL_PINS_LEN = 20 };
// One heartbeat every this many ticks of the model's heartbeat ticker.
enum { MODEL_HEARTBEAT_TICKS = 30 };
// The ticker period of a code no row holds (a vehicle whose model was not resolved).
enum { MODEL_DEFAULT_TICK_MS = 100 };
// A switch-on duty column that takes the firing-speed setting instead (logged with the duty).
enum { DUTY_SETTING = -1 };

// What a turn command (drive mode 3 or 4) of value 0 does on a model: brings the turn back to
// rest (steering centred, slew or turn stopped), stops one track of a moving tank (a turn, not a
// rest), or nothing at all.
enum turn_zero_kind { TURN_ZERO_RESTS, TURN_ZERO_STOPS_ONE_TRACK, TURN_ZERO_IGNORED };

// A servo on a hardware PWM pin that the drive commands step between two angles.
struct model_servo {
    int pin;          // 21 or 2; -1 ends a list
    const char *axis; // what it turns: "pan", "tilt"
    int low_deg;      // its travel, in degrees of its scale
    int high_deg;
    int scale_deg; // the angle its 0.5 ... 2.5 ms pulse spans
};

typedef void (*model_op)(void);
typedef void (*model_drive_op)(const uint8_t *valt);

struct device_config {
    int32_t id;                       // model type code, stored in g_device_type; -1 ends the table
    const char *code;                 // model code in the device ID, "0101" ...
    int code_value;                   // the code's value in the model-code hash table
    char name[MODEL_NAME_LEN];        // in the set-up log line
    const char *resolved_message;     // info line once the ID resolved, one %s: the code
    int gpio_pins[MODEL_PINS_LEN];    // plain outputs, ended by -1
    int softpwm_pins[MODEL_PINS_LEN]; // software-PWM outputs, ended by -1 (range 100)
    output_alarm alarm;               // the low-voltage alarm's outputs, among gpio_pins
    model_op hw_init;                 // hardware PWM set-up of pins 21 and 2
    int pwm_range;                    // the range hw_init gives them
    model_op neutral;                 // rest position; also the first step of every stop
    model_drive_op control;           // drive commands (message type 3)
    model_op close;                   // at exit; may be null
    int tick_ms;                      // heartbeat ticker period
    bool turret_stream;               // a turret-angle report on every tick
    int fire_duty;                    // pin 27 switched on (DUTY_SETTING: the setting's)
    int switch_duty;                  // any other software-PWM output switched on
    bool end_stops;                   // turret end stops after such a switch-on
    const tank_common_config *firing; // firing logic of pin 27, or null
    // How the drive reads from outside (the console's controls, its picture of the board); the
    // controller does not use these. A row may leave them out: a right turn on mode 4, a turn of
    // value 0 that rests, no servo.
    uint8_t right_mode = 4;                     // the drive mode that turns (steers, slews, pans) right
    turn_zero_kind turn_zero = TURN_ZERO_RESTS; // what a turn of value 0 does
    const model_servo *servos = nullptr;        // the servos the drive steps, ended by pin -1; or null
};

// Ended by the row whose id is -1.
extern const device_config device_configs[];

// Rows by index, across the table and the rows a test added: null past the last.
const device_config *device_config_at(size_t i);
// Row of a model type code, or null.
const device_config *device_config_find(int32_t id);

// True when the pin list holds at least one pin.
bool get_array_length(const int *pins);
