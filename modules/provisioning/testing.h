// For tests only, never included by the controller: the error code the configuration reply
// left behind.
#pragma once

#include <cstdint>

// g_errCodeValue: the "errCode" of the last reply that carried one, 0 at process start.
int32_t device_config_err_code(void);
void device_config_err_code_reset(void);
