// For tests only, never included by the controller: the runtime's state put where a test needs it.
#pragma once

// The watchdog as after a stop: the vehicle rests and the next stop falls due a repeat period
// from now, as if no command had come for a while.
void watchdog_state_rest(void);
