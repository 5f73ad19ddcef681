// The broker session: one client, its connect / loop / rebuild cycle and its callbacks.
#pragma once

#include <cstddef>

struct mosquitto;
struct mosquitto_message;

int mqtt_init(void);
int mqtt_create(struct mosquitto *client);
int mqtt_cycle(struct mosquitto *client);
void mqtt_clean(struct mosquitto *client);
void on_connect(struct mosquitto *client, void *obj, int rc);
void on_message(struct mosquitto *client, void *obj, const struct mosquitto_message *message);

// The message path of on_message: copies the payload with a terminating zero, parses it and
// dispatches it. Returns the dispatcher's result, or -1 when the message was dropped (empty,
// no memory, not JSON).
int mqtt_message_handle(const void *payload, size_t len);

// Pause before the next pass after `failed_passes` failed passes in a row (1, 2, ...): 2 s,
// doubling, at most 10 s.
int mqtt_retry_pause_s(int failed_passes);
