// Publishing on the broker session: the one call every service uses to send a message, and the
// envelope every reply goes out in. It lives below the dispatcher, so services never depend on
// the handlers that call them.
#pragma once

#include <string>

#include <cjson/cJSON.h>

struct mosquitto;

// Publishes text on topic, QoS 0, not retained, through the current client. Returns the
// library's result, or -1 when no client exists. Safe from any thread.
int mqtt_publish(const char *topic, const char *text);

// The session thread installs its client (or null before destroying it); waits for any
// publish in progress, so no publish ever goes through a destroyed client.
void mqtt_publish_set_client(struct mosquitto *client);

// What an envelope needs beyond the usual: compact text, one topic, logged as sent.
struct mqtt_envelope_style {
    bool formatted = false;        // printed in the formatted (multi-line) style
    cJSON *shown_body = nullptr;   // logged in place of body (its secret masked); taken over
    const char *also_to = nullptr; // a second topic that gets the same text
};

// The envelope {"body":body,"head":{"message_type":type}}, "body" first as peers expect it:
// printed, logged at debug level, then published on topic (and style.also_to), QoS 0, not
// retained. Takes body over and releases it whatever happens. 0 when every publish went out;
// otherwise the first failing result (-2 when the envelope could not be built), and each
// failure is logged.
int mqtt_publish_envelope(const char *topic, int type, cJSON *body, const mqtt_envelope_style &style = {});

// The text that mqtt_publish_envelope sends for type and body (taken over); empty when it
// cannot be built.
std::string mqtt_envelope_text(int type, cJSON *body, bool formatted = false);
