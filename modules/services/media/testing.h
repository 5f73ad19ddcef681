// For tests only, never included by the controller: the fields of the current audio request,
// each read under the request's lock, and their replacement.
#pragma once

#include <cstdint>
#include <string>

std::string audio_request_link(void);
std::string audio_request_key(void);
int32_t audio_request_status(void); // 0 play, 1 played, 2 failed, 5 no key, 7 nothing yet
double audio_request_volume(void);
// Replaces every field (the texts cut to their buffers) and wakes a waiting player.
void audio_request_replace(const char *link, const char *key, int32_t status, double volume);
