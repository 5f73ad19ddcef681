// Provisioning: the optional fetch of the alarm and firing settings from the configuration
// server at start-up.
#pragma once

#include <cstdint>

// Remote configuration at start-up.
int request_date(void);
int analysis_request_json(const char *text);
