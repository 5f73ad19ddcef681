// Wi-Fi through NetworkManager: the scan report, joins with fall-back, and the change of
// network that spans a reboot.
#pragma once

#include <cjson/cJSON.h>

void scan_wifi_json(void);                                    // the scan: publishes 3003
void wifi_change_recmqtt(const cJSON *body);                  // the change a 2004 body asks for
void wifi_change_run(const char *ssid, const char *password); // the change itself
int wifi_change_sendmqtt_init(void); // start-up check, once, from the heartbeat thread

// The Wi-Fi worker. Messages 2003 and 2004 only queue their job here and return at once; the
// worker runs the jobs one at a time, in order. One job may wait behind the running one: a
// scan asked for while a scan already waits is answered by that one (merged); any other
// request while one waits is refused and logged (the protocol has no busy report).
enum {
    WIFI_REQUEST_QUEUED = 0,
    WIFI_REQUEST_MERGED = 1,
    WIFI_REQUEST_IGNORED = 2, // a 2004 body without both texts, as the change itself ignores it
    WIFI_REQUEST_REFUSED = -1,
};
int wifi_request_scan(void);                // message 2003
int wifi_request_change(const cJSON *body); // message 2004
// Starts the worker thread: 0, or -1 (requests are then refused).
int wifi_worker_start(void);
// Drops a waiting job, lets the running one finish and joins the worker.
void wifi_worker_stop(void);
// Returns once no job runs or waits (tests).
void wifi_worker_wait_idle(void);
