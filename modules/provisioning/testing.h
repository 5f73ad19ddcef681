// For tests only, never included by the controller: the error code the configuration reply
// left behind, and the request's time limits.
#pragma once

#include <cstdint>

// g_errCodeValue: the "errCode" of the last reply that carried one, 0 at process start.
int32_t device_config_err_code(void);
void device_config_err_code_reset(void);

// The request's time limits in milliseconds, connect and whole transfer: 5 s and 15 s at process
// start. Tests shorten them.
void config_time_limits_set(long connect_ms, long total_ms);
long config_time_limit_connect_ms(void);
long config_time_limit_total_ms(void);
