// The configured model: set once at start-up from the device ID, read by every layer above, and
// recorded for the rest program.
#pragma once

#include <atomic>
#include <cstdint>

// The configured model's type code (101 ... 401), 0 while none is configured.
extern std::atomic<int32_t> g_device_type;

// Sets the configured model; once the record is started, also records it.
void device_type_set(int32_t code);

// The rest program runs after this process has ended, possibly after an ID change that names
// another model: it must put at rest the outputs this process set up, not those the new ID
// names. Only the controller starts the record: it writes "no model" (0) at once, and every
// later set-up of a model replaces it. 0, or -1 when the record cannot be written (logged).
int device_type_record_start(void);
// The record: 1 with *code set (0: start-up set up no model), 0 when there is no record, -1 when
// a record is there but cannot be read as one.
int device_type_recorded(int32_t *code);
