// The message envelope and the table of incoming message types. The dispatcher enforces each
// row before its handler runs: the token check of a guarded row, and where the handler runs.
#pragma once

#include <cjson/cJSON.h>

#include "modules/session/mqtt_worker.h"

// Where a row's handler runs.
enum mqtt_runs {
    MQTT_RUN_SESSION, // on the session thread, at once: it never waits on anything
    MQTT_RUN_WORKER,  // on the command worker: it may wait on a child program, the disk or the network
};

// One incoming message type: its handler gets the body; done_line is logged after it.
struct mqtt_message_row {
    int type;                           // "message_type"; -1 ends the table
    bool guarded;                       // token-checked first; refused: no handler, no watchdog feed
    mqtt_runs runs;                     // where the handler runs
    const mqtt_queue_class *queue;      // worker rows: the class of which at most one job waits
    bool merges;                        // worker rows: a repeat while one waits is answered by it
    void (*handler)(const cJSON *body); // body of the envelope (some handlers ignore it)
    const char *done_line;              // debug line once the handler has returned
};

extern const mqtt_message_row g_mqtt_message_table[];

// The actions of drive and pin commands, once authorised.
void message_3(const cJSON *body);
void message_4(const cJSON *body);
// Message 2002: the new device ID and the date that names the backup. Always 0.
int device_mqttchange_name(const cJSON *body);
