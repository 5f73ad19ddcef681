// For tests only, never included by the controller: the dispatcher run on a table of the
// test's own, so that a row the controller does not have shows what the dispatcher enforces.
#pragma once

#include <cstdint>

#include <cjson/cJSON.h>

#include "modules/session/mqtt_dispatch.h"

// device_message_receive with table in place of the controller's.
int mqtt_dispatch_table(const mqtt_message_row *table, const cJSON *root);

// The authorisation state back to process start: the next token is adopted, the server's verdict
// is good, no request sent yet (so the next unexpired token is verified at once).
void mqtt_auth_state_reset(void);
// Monotonic ms since the last verification request, or -1 when none was sent.
int64_t mqtt_auth_since_request_ms(void);
