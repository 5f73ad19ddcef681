// Placeholders for the command channel while it is not written yet; each says so once.
#include <atomic>

#include "modules/logger/mylog.h"
#include "modules/mqtt/mqtt.h"

#define PLACEHOLDER_ONCE(name)                                             \
    do {                                                                   \
        static std::atomic<bool> said{false};                              \
        if (!said.exchange(true)) my_zlog_warn("placeholder: %s", name);   \
    } while (0)

