// Running as a service: the stop on SIGTERM or SIGINT, and the service manager's notifications.
#pragma once

// Blocks SIGTERM and SIGINT in the calling thread; threads created afterwards inherit the block,
// so only the stop thread receives them. Call right before the background threads are created.
int service_stop_signals_block(void);
// Starts the thread that waits for SIGTERM or SIGINT and then brings the model to rest, closes
// its outputs and the log, and ends the process with status 0. Returns 0, or -1.
int service_stop_thread_start(void);
// The stop itself, for the signal sig: never returns.
[[noreturn]] void service_stop(int sig);

// Tells the service manager that start-up is done (nothing when not run by it).
void service_notify_ready(void);
// Keeps the service manager's watchdog fed; called from the command watchdog's loop.
void service_notify_watchdog(void);
