// Inside of the identity code, open to the device module and its tests.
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
// True when the ID's model code is not served (the topics then use the all-zero ID).
bool device_name_unlisted(void);
// Forgets the ID, the flag, the topics and the model-code table, as before start-up (for tests).
void device_identity_reset(void);
