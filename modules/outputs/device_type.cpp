// The configured model's type code, kept in the output library so that every module above the
// board can read it.
#include "modules/outputs/device_type.h"

std::atomic<int32_t> g_device_type{0};
