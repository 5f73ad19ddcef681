// Publishing on the broker session: the one call every service uses to send a message.
// It lives below the dispatcher, so services never depend on the handlers that call them.
#pragma once

struct mosquitto;

// Publishes text on topic, QoS 0, not retained, through the current client. Returns the
// library's result, or -1 when no client exists. Safe from any thread.
int mqtt_publish(const char *topic, const char *text);

// The session thread installs its client (or null before destroying it); waits for any
// publish in progress, so no publish ever goes through a destroyed client.
void mqtt_publish_set_client(struct mosquitto *client);
