// Command authorisation by token: the expiry check, the verification requests (3006) sent to
// the server and its answers (2006). Session thread only, so the state needs no lock.
#pragma once

#include <string>

#include <cjson/cJSON.h>

// Result of the last guarded command's token check: 0 authorised, 1 refused (the dispatcher
// reads it right after receive_jwt). The rest of the state is the module's own.
extern int g_verify_index;

// Token check of a guarded command's body: 1 when a token field is absent, else 0; the verdict
// is left in g_verify_index.
int receive_jwt(const cJSON *body);
// Publishes a verification request for token on the device's own topic; remembers its id.
void send_jwtser(const char *token);
// A new 10-character request id from rand(); the caller frees it. Null when out of memory.
char *generate_random_id(void);
// A verification answer: 0 confirmed, 2 refused, 1 malformed.
int message2006_verify(const cJSON *body);
// How a token is shown in the log: never its value.
std::string mqtt_token_mask(const char *token);
