// The configured model: set once at start-up from the device ID, read by every layer above.
#pragma once

#include <atomic>
#include <cstdint>

// The configured model's type code (101 ... 401), 0 while none is configured.
extern std::atomic<int32_t> g_device_type;
