// The command worker: the one thread on which the handlers that may wait (on a child program,
// the disk or the network) run, one at a time and in arrival order, so that drive and switch
// commands on the session thread are never behind one.
#pragma once

#include <cjson/cJSON.h>

struct mqtt_message_row;

// A kind of slow job. At most one job of each class waits behind the running job: a flood of
// requests cannot pile up (the queue holds at most one job per class), and the refusal is
// logged, since the protocol has no busy report.
struct mqtt_queue_class {
    const char *name;        // in the log lines of refusals
    const char *merged_line; // logged when a repeat is answered by the waiting job
};

enum {
    MQTT_JOB_QUEUED = 0,
    MQTT_JOB_MERGED = 1,   // the row merges and one of its type already waits: that one answers
    MQTT_JOB_REFUSED = -1, // one of its class already waits, or the worker does not run
};

// Queues row's handler with a copy of body; the worker logs the row's line once the handler has
// returned. The copy's texts are wiped when the job ends, since they may hold a password.
int mqtt_worker_submit(const mqtt_message_row *row, const cJSON *body);
// Starts the worker thread: 0, or -1 (jobs are then refused).
int mqtt_worker_start(void);
// Drops the waiting jobs, lets the running one finish and joins the worker.
void mqtt_worker_stop(void);
