// For tests only, never included by the controller: the dispatcher run on a table of the
// test's own, so that a row the controller does not have shows what the dispatcher enforces.
#pragma once

#include <cjson/cJSON.h>

#include "modules/session/mqtt_dispatch.h"

// device_message_receive with table in place of the controller's.
int mqtt_dispatch_table(const mqtt_message_row *table, const cJSON *root);
