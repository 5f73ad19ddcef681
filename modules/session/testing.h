// For tests only, never included by the controller: what the dispatcher keeps of the last
// command, and its return to the state at process start.
#pragma once

#include <cstdint>

// The control triple g_valt [type, mode, val] of the last drive or pin command (writable, for
// tests that preset it).
uint8_t *dispatch_valt(void);
// The type of the last accepted envelope, 0 before the first.
int dispatch_message_type(void);
// Both back to 0.
void dispatch_state_reset(void);
