// A small MQTT 5 client for tests (kept in the harness; these are the names the tests use).
#pragma once

#include "tests/harness/harness_mqtt_client.h"

using test_mqtt_client = harness_mqtt_client;
using test_mqtt_message = harness_mqtt_message;
