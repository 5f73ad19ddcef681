// Test hooks of the zlog-compatible library: a settable clock for record dates and daily files.
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*zlog_now_fn)(struct timespec *now);

// Replaces the wall clock (CLOCK_REALTIME) that dates the records and drives the daily files;
// null restores the real clock. Local time still follows TZ.
void zlog_test_set_now(zlog_now_fn fn);

#ifdef __cplusplus
}
#endif
