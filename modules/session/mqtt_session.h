// The broker session: one client, its connect / loop / rebuild cycle and its callbacks.
#pragma once

#include <cstddef>
#include <string>

#include "modules/session/broker_list.h"

struct mosquitto;
struct mosquitto_message;

int mqtt_init(void);
int mqtt_create(struct mosquitto *client);
int mqtt_cycle(struct mosquitto *client);
void mqtt_clean(struct mosquitto *client);
void on_connect(struct mosquitto *client, void *obj, int rc);
void on_message(struct mosquitto *client, void *obj, const struct mosquitto_message *message);

// The message path of on_message for a message that came on topic: copies the payload with a
// terminating zero, parses it and dispatches it. Returns the dispatcher's result, -1 when the
// message was dropped (empty, no memory, not JSON), or 5 for a verification answer (2006) on a
// topic it is not taken from (logged).
int mqtt_message_handle(const char *topic, const void *payload, size_t len);

// Pause before the next pass after `failed_passes` failed passes in a row (1, 2, ...): 2 s,
// doubling, at most 10 s.
int mqtt_retry_pause_s(int failed_passes);

// Reads the broker list from the settings (CAR_BROKER_HOST, CAR_BROKER_PORT) and starts at its
// first broker. Returns 0, or -1 with the reason in *error. Start-up calls it before the session
// thread runs, so that a bad list stops the controller at once.
int mqtt_brokers_load(std::string *error);
// The broker the next connect goes to; null before the list is loaded.
const broker_address *mqtt_broker_current(void);
// After a failed or lost session: the next broker of the list, wrapping round; logs the move.
// Nothing to do with one broker.
void mqtt_broker_advance(void);
