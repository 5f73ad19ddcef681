// The three constant tables that say, per model, which pins it uses and which operations
// configure, stop, close and drive it. Each ends with a row whose id is -1.
#pragma once

#include <cstdint>

enum { MODEL_NAME_LEN = 20, MODEL_PINS_LEN = 20 };

typedef void (*model_op)(void);
typedef void (*model_drive_op)(const uint8_t *valt);

struct device_config {
    int32_t id;
    char name[MODEL_NAME_LEN];
    int gpio_pins[MODEL_PINS_LEN];    // plain outputs, ended by -1
    int softpwm_pins[MODEL_PINS_LEN]; // software-PWM outputs, ended by -1
    model_op hw_init;
    model_op neutral;
    int32_t device_type;
};

struct devcontrol_config {
    int32_t id;
    model_op stop;
    model_op pins_default;
    model_op pwm_default;
    model_op close; // may be null
};

struct device_didrive_control_config {
    int32_t id;
    model_drive_op control;
};

extern const device_config device_configs[];
extern const devcontrol_config devcontrol_config_t[];
extern const device_didrive_control_config device_didrive_control_config_t[];

// True when the pin list holds at least one pin.
bool get_array_length(const int *pins);
