// Inside of the identity code, shared by its files (and open to its tests).
#pragma once

#include <cstddef>
#include <cstdint>

// The longest ID the start-up reader takes from the ID file (its first line, into a buffer of
// this size plus the terminating zero); an ID change refuses anything longer.
constexpr size_t DEVICE_ID_READ_MAX = 29;

struct device_config;
// The model table's row of a model-code table value, or null when the value names no served
// model (the unserved codes' values and -1).
const device_config *device_model_of_value(int value);

// Applies a table value: configures the served model, or marks the model unlisted. Always 0.
int device_judg(int value, const char *code);
