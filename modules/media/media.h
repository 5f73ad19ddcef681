// Audio playback on request, and the camera page kept open in the browser.
#pragma once

#include <cjson/cJSON.h>

int audio_init(void);
void audioplay_cycle(void);                        // the audio thread's loop; never returns
void audioplay_mqtt_receive(const cJSON *body);    // message 2001

void opencamsh(void);
void refresh_cam(void);
bool is_browser_running(void);
