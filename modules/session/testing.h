// For tests only, never included by the controller: the dispatcher run on a table of the
// test's own, so that a row the controller does not have shows what the dispatcher enforces.
#pragma once

#include <cstdint>
#include <string>

#include <cjson/cJSON.h>

#include "modules/session/mqtt_dispatch.h"

// device_message_receive with table in place of the controller's.
int mqtt_dispatch_table(const mqtt_message_row *table, const cJSON *root);

// The authorisation state back to process start: the next token is adopted, the server's verdict
// is good, no request sent yet (so the next unexpired token is verified at once).
void mqtt_auth_state_reset(void);
// Monotonic ms since the last verification request, or -1 when none was sent.
int64_t mqtt_auth_since_request_ms(void);
// The authorisation state: the reference token, the adopt-next flag, the id of the last request
// and the server's verdict (which a test may also set).
const std::string &mqtt_auth_reference(void);
bool mqtt_auth_adopt_next(void);
const char *mqtt_auth_request_id(void);
bool mqtt_auth_server_verdict(void);
void mqtt_auth_set_server_verdict(bool good);

// Returns once no job of the command worker runs or waits.
void mqtt_worker_wait_idle(void);

// The control triple of the last drive or pin command (a test may write a mark into it), the
// type of the last accepted envelope, and both back to their start values.
uint8_t *mqtt_dispatch_valt(void);
int mqtt_dispatch_message_type(void);
void mqtt_dispatch_state_reset(void);
