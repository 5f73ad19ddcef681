// Placeholders for the media operations that are not written yet; each says so once.
#include <unistd.h>

#include <atomic>

#include "modules/logger/mylog.h"
#include "modules/media/media.h"

#define PLACEHOLDER_ONCE(name)                                             \
    do {                                                                   \
        static std::atomic<bool> said{false};                              \
        if (!said.exchange(true)) my_zlog_warn("placeholder: %s", name);   \
    } while (0)

int audio_init(void) { PLACEHOLDER_ONCE("audio_init"); return 0; }
void audioplay_cycle(void) {
    PLACEHOLDER_ONCE("audioplay_cycle");
    for (;;) pause();
}
void audioplay_mqtt_receive(const cJSON *) { PLACEHOLDER_ONCE("audioplay_mqtt_receive"); }
void opencamsh(void) { PLACEHOLDER_ONCE("opencamsh"); }
void refresh_cam(void) { PLACEHOLDER_ONCE("refresh_cam"); }
bool is_browser_running(void) { PLACEHOLDER_ONCE("is_browser_running"); return true; }
