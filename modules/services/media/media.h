// Audio playback on request, and the camera page kept open in the browser.
#pragma once

#include <cjson/cJSON.h>

// Attaches the sound card to the sound server (microphone source, loudspeaker sink).
// Returns 0, or -1 when either command failed.
int audio_init(void);
void audioplay_cycle(void); // the audio thread's loop; never returns
// Waits up to timeout_ms (forever when negative) for a request with status 0, plays it and
// sends the report. Returns 1 after a playback, 0 when the time ran out first.
int audioplay_play_next(int timeout_ms);
void audioplay_mqtt_receive(const cJSON *body); // message 2001
void audioplay_send_mqtt(void);                 // message 3001 from the current request

// The camera page in the desktop user's browser. Each open waits while the browser runs.
void opencamsh(void);       // the variant the settings select
int opencamsh_china(void);  // the domestic page; returns 0
int opencamsh_abroad(void); // the overseas page; returns 0
// Opens base + "?dev=" + device_id in the browser; returns 0. The variants above call it with
// their base address and the bare device ID.
int camera_open_page(const char *base, const char *device_id);
void refresh_cam(void); // every browser window reloads its page, one refresh at a time
bool is_browser_running(void);
