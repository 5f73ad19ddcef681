// The message envelope and the table of incoming message types.
#pragma once

#include <cjson/cJSON.h>

// One incoming message type: its handler gets the body; done_line is logged after it.
struct mqtt_message_row {
    int type;                           // "message_type"; -1 ends the table
    bool guarded;                       // token-checked: feeds the watchdog only once authorised
    void (*handler)(const cJSON *body); // body of the envelope (some handlers ignore it)
    const char *done_line;              // debug line once the handler has returned
};

extern const mqtt_message_row g_mqtt_message_table[];

// Guarded commands: the token check, then, when authorised, the watchdog reset and the action.
void message_2_judyverify(const cJSON *body);
void message_3_judyverify(const cJSON *body);
void message_4_judyverify(const cJSON *body);
// The actions of drive and pin commands, once authorised.
void message_3(const cJSON *body);
void message_4(const cJSON *body);
// Message 2002: the new device ID and the date that names the backup. Always 0.
int device_mqttchange_name(const cJSON *body);
