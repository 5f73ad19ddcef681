// The controller's background threads: their table, creation and join, the entry routines,
// and the per-tick steps of the periodic ones (callable on their own, for tests).
#pragma once

#include <pthread.h>

#include <cstdint>

enum { THREAD_COUNT = 5 };

using thread_entry = void *(*)(void *);
using thread_create_fn = int (*)(pthread_t *, const pthread_attr_t *, thread_entry, void *);

// Creates the threads in table order, each with a null argument. Returns 0 when all
// run, or i + 1 when creating thread i failed (the threads already created keep running).
int thread_start_init(const thread_entry entries[THREAD_COUNT], thread_create_fn create = pthread_create);
// Joins, in index order, every table entry that holds a thread.
void thread_end_close(void);

// Entry routines, in table order (index 3, the broker session, lives in the MQTT module).
void *thread_exit_time(void *arg);
void *thread_mqtt_beat(void *arg);
void *thread_open_browser(void *arg);
void *thread_play_mp3(void *arg);

// One watchdog wake-up at monotonic now_ms: stops the model when a stop is due (450 ms after
// the last command, then every 100 ms). Returns true when it called device_stop.
bool thread_exit_time_tick(int64_t now_ms);
// Monotonic ms at which the watchdog next has to wake.
int64_t thread_exit_time_next_ms(void);
// Heartbeat ticker period for a model type: 45 ms for 202, 100 ms otherwise.
int thread_mqtt_beat_period_ms(int32_t device_type);
// One heartbeat tick after its sleep: counts, and beats while the broker session is up.
// Returns true when it called the beat.
bool thread_mqtt_beat_tick(void (*beat)(void));
// One camera-keeper decision: opens the page when it may and the browser is not running.
enum camera_pass {
    CAMERA_NOT_YET, // the page may not be opened yet
    CAMERA_RUNNING, // the browser runs
    CAMERA_OPENED,  // the browser did not run: the page was opened
};
camera_pass thread_open_browser_pass(bool (*browser_running)(void), void (*open_page)(void));
// The keeper's pause after a pass: 1 s while the browser runs, 200 ms otherwise.
int thread_open_browser_pause_ms(camera_pass pass);
