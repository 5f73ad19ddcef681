// Inside of the identity code, open to the device module and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest ID the start-up reader takes from the ID file (its first line, into a buffer of
// this size plus the terminating zero); an ID change refuses anything longer.
constexpr size_t DEVICE_ID_READ_MAX = 29;

// A served table value: the model type code it stands for and the info line naming the code.
struct device_model_row {
    int value;
    int32_t type;
    const char *message; // printf format with one %s, the model code
};
// Ended by the row whose value is -1.
extern const device_model_row device_model_table[];

// Applies a table value: configures the served model, or marks the model unlisted. Always 0.
int device_judg(int value, const char *code);
// True when the ID's model code is not served (the topics then use the all-zero ID).
bool device_name_unlisted(void);
// Forgets the ID, the flag and the topics, as before start-up (for tests).
void device_identity_reset(void);
