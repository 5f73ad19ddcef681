// The command watchdog's clock: when the last command came and when the model's next stop falls
// due, read from the monotonic clock of the system-call table. The watchdog thread makes the
// stops; the dispatcher feeds it; the voltage alarm asks whether the vehicle rests.
#pragma once

#include <cstdint>
#include <mutex>

// Guards the watchdog's state below. The watchdog holds it across a stop, so a command that
// arrives during one waits until the outputs are at rest before it is handled.
extern std::mutex g_exit_count_mutex;

// No command for this long stops the model. A counting watchdog of 100 ms ticks stopped on the
// fifth tick after the command, 400 to 500 ms after it depending on where in the tick it fell;
// a stop in the middle of that window keeps commands sent at most 400 ms apart running, and
// leaves room on both sides for the time a command takes from the dispatcher to the board and
// for a watchdog woken late on a busy machine.
constexpr int64_t WATCHDOG_STOP_AFTER_MS = 450;
// While no command comes the stop is repeated at this period.
constexpr int64_t WATCHDOG_REPEAT_MS = 100;
// From start, the first stop comes after this long (the fifth tick from a count of 0).
constexpr int64_t WATCHDOG_FIRST_STOP_MS = 500;

// A command: the next stop falls due WATCHDOG_STOP_AFTER_MS from now. Takes the lock.
void watchdog_feed(void);
// True once a stop has been made since the last command: the vehicle rests. Any thread.
bool watchdog_idle(void);

// For the watchdog thread, each with g_exit_count_mutex held. The first stop falls due
// WATCHDOG_FIRST_STOP_MS after start.
void watchdog_start_locked(int64_t now_ms);
// Monotonic ms at which the next stop falls due.
int64_t watchdog_due_ms_locked(void);
// Records the stop made at now_ms: the vehicle rests, and the next one falls due a repeat period
// after the one just made (from now, when the stop came that late).
void watchdog_stopped_locked(int64_t now_ms);
