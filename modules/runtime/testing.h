// For tests only, never included by the controller: the runtime's state put where a test needs it,
// and the system-call table replaced.
#pragma once

#include "modules/runtime/sys.h"

// The real calls.
const sys_calls &sys_defaults(void);
// Puts a table in force (null: the real calls again). The table must outlive its use: fill a
// copy of sys_defaults() and change the entries the test needs.
void sys_set(const sys_calls *calls);

// The watchdog as after a stop: the vehicle rests and the next stop falls due a repeat period
// from now, as if no command had come for a while.
void watchdog_state_rest(void);
