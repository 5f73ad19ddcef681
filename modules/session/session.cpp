// The broker session: one libmosquitto client on the session thread, built, connected and run
// until its loop gives up, then torn down and built again; every message goes to the dispatcher.
#include "modules/session/mqtt_session.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/publish/mqtt_publish.h"
#include "modules/runtime/core.h"
#include "modules/runtime/json_owner.h"
#include "modules/session/broker_list.h"
#include "modules/session/link_watch.h"
#include "modules/session/mqtt.h"
#include "modules/session/name_lookup.h"
#include "modules/settings/settings.h"

namespace {

const int k_keepalive_s = 60;
const int k_reconnect_delay_s = 2;
const int k_reconnect_delay_max_s = 10;
// The probes unsubscribe this topic, which the session never subscribes: the broker changes
// nothing and answers each in line with the messages it sends.
const char *const k_probe_topic = "car/link-probe";

struct mosquitto *mosq = nullptr; // the session thread's client; publishers see it through mqtt_publish
std::atomic<bool> g_session_came_up{false}; // set by on_connect, read by the session loop

// The brokers from CAR_BROKER_HOST and the one in use; written before the session thread runs
// and then only by it.
std::vector<broker_address> s_brokers;
size_t s_broker_index = 0;

// The link as the session thread sees it; the callbacks run on that thread too, so no lock.
struct session_link {
    link_watch watch;
    bool connack = false; // on_connect ran for the connection being made
    int pending_rc = 0;   // the loop's result of the pass that brought the broker's answer
    int64_t next_probe_ms = 0;
    int64_t heard_ms = -1;       // when the broker was last heard: an answer or a message
    bool lost = false;           // the broker was lost and is not back yet
    unsigned late_dropped = 0;   // drive and pin commands dropped since the last answer
    int64_t late_newest_ms = -1; // how old the newest answer was when the last one was dropped
};
session_link s_link;

int64_t now_ms(void) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Seeds rand(), from which the verification request ids are drawn.
void seed_random(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    srand((unsigned)ts.tv_sec ^ (unsigned)ts.tv_nsec);
}

// Acknowledges what the broker sent at once, and keeps doing so. Because this client also
// publishes (heartbeats, replies), the kernel takes the connection for a request-reply one and
// holds each ACK for up to 40 ms, hoping to carry it on a reply; drive commands get none. A broker
// whose sockets keep Nagle's algorithm (mosquitto's default: set_tcp_nodelay false) sends nothing
// small while its last segment is unacknowledged, so the commands behind it waited for that ACK
// and came in bunches. A socket that refuses (not TCP) has no ACK to hurry.
void ack_at_once(struct mosquitto *client) {
    int fd = mosquitto_socket(client);
    int on = 1;
    if (fd >= 0) (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

std::string broker_name(void) {
    const broker_address *b = mqtt_broker_current();
    return b ? b->host + ":" + std::to_string(b->port) : std::string("none");
}

// Drive (3) and pin (4) commands move outputs. Every other message is taken however late it
// comes: a verification answer must never be lost, a scan or an audio request is still wanted.
bool moves_outputs(const void *payload, size_t len) {
    core_json_tree root(cJSON_ParseWithLength(static_cast<const char *>(payload), len));
    const cJSON *head = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "head") : nullptr;
    const cJSON *type = head ? cJSON_GetObjectItemCaseSensitive(head, "message_type") : nullptr;
    if (!cJSON_IsNumber(type)) return false;
    return type->valueint == 3 || type->valueint == 4;
}

// Even a sound link answers a probe only a period after the one before: a limit below two
// periods would drop commands that came in time.
int64_t late_limit_ms(void) {
    const car_settings &s = settings();
    return std::max<int64_t>(s.link_late_ms, 2 * (int64_t)s.link_probe_ms);
}

void report_late_drops(void) {
    if (s_link.late_dropped == 0) return;
    my_zlog_warn("dropped %u drive and pin commands heard late (the broker's newest answer was to a probe "
                 "sent %lld ms before)",
                 s_link.late_dropped, (long long)s_link.late_newest_ms);
    s_link.late_dropped = 0;
}

void note_answer(int mid) {
    int64_t now = now_ms();
    if (link_watch_answered(&s_link.watch, mid, now)) {
        s_link.heard_ms = now;
        report_late_drops();
    }
}

void on_subscribe(struct mosquitto *, void *, int mid, int, const int *) { note_answer(mid); }

void on_unsubscribe(struct mosquitto *, void *, int mid) { note_answer(mid); }

void send_probe(struct mosquitto *client, int64_t now) {
    int mid = 0;
    if (mosquitto_unsubscribe(client, &mid, k_probe_topic) == MOSQ_ERR_SUCCESS)
        link_watch_sent(&s_link.watch, mid, now);
}

// The broker was lost: said once, until it is back.
void note_lost(const char *why) {
    if (s_link.lost || s_link.heard_ms < 0) return;
    s_link.lost = true;
    report_late_drops();
    my_zlog_warn("broker lost (%s): %s", broker_name().c_str(), why);
}

// Host names of the broker list, looked up within the connect limit; the session thread's only.
// It lives as long as the process: no destructor at exit runs under a session thread still in it.
name_lookups &s_lookups = *new name_lookups;

// Until the broker's answer, or failure, or the connect timeout: no attempt holds the session
// longer than that, even into a network that drops every packet or behind a DNS server that
// never answers. A host name is looked up first, within the same limit (the library's own lookup
// would block this thread for every time-out of the resolver), and the library gets the address.
// With TLS the library checks the certificate against the host it is given, so it gets the name,
// which the resolver has just answered. *lookup_error: the resolver's message for MOSQ_ERR_EAI.
int connect_and_wait(struct mosquitto *client, const broker_address *broker, bool tls,
                     std::string *lookup_error) {
    s_link.connack = false;
    s_link.pending_rc = MOSQ_ERR_SUCCESS;
    int64_t deadline = now_ms() + settings().broker_connect_timeout_ms;
    std::vector<std::string> addresses;
    switch (s_lookups.resolve(broker->host, (int)(deadline - now_ms()), &addresses, lookup_error)) {
    case name_lookup_timeout: return MOSQ_ERR_TIMEOUT;
    case name_lookup_failed: return MOSQ_ERR_EAI;
    case name_lookup_done: break;
    }
    std::vector<std::string> name_only;
    if (tls) name_only.push_back(broker->host);
    // As the library does with a name: the first address whose connect gets under way.
    int rc = MOSQ_ERR_EAI;
    for (const std::string &address : tls ? name_only : addresses) {
        rc = mosquitto_connect_bind_async(client, address.c_str(), broker->port, k_keepalive_s, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) break;
    }
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return MOSQ_ERR_TIMEOUT;
        rc = mosquitto_loop(client, (int)left, 1);
        if (s_link.connack) {
            s_link.pending_rc = rc;
            return MOSQ_ERR_SUCCESS;
        }
        if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
}

} // namespace

int mqtt_retry_pause_s(int failed_passes) {
    int pause = k_reconnect_delay_s;
    for (int i = 1; i < failed_passes && pause < k_reconnect_delay_max_s; i++) pause *= 2;
    return pause < k_reconnect_delay_max_s ? pause : k_reconnect_delay_max_s;
}

int mqtt_brokers_load(std::string *error) {
    const car_settings &s = settings();
    std::vector<broker_address> list;
    if (broker_list_parse(s.broker_host, s.broker_port, &list, error) != 0) return -1;
    s_brokers = list;
    s_broker_index = 0;
    return 0;
}

const broker_address *mqtt_broker_current(void) {
    return s_brokers.empty() ? nullptr : &s_brokers[s_broker_index];
}

void mqtt_broker_advance(void) {
    if (s_brokers.size() < 2) return;
    const broker_address &from = s_brokers[s_broker_index];
    s_broker_index = (s_broker_index + 1) % s_brokers.size();
    const broker_address &to = s_brokers[s_broker_index];
    my_zlog_warn("broker %s:%d unavailable, moving to %s:%d", from.host.c_str(), from.port, to.host.c_str(),
                 to.port);
}

int mqtt_init(void) {
    mosquitto_lib_init();
    seed_random();
    mosq = mosquitto_new(nullptr, true, nullptr);
    if (mosq == nullptr) {
        my_zlog_fatal("Failed to create Mosquitto client");
        return -1;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Small command replies must not wait on Nagle's algorithm.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // Other threads publish while this one sits in the network loop.
    mosquitto_threaded_set(mosq, true);
    return 0;
}

int mqtt_create(struct mosquitto *client) {
    const car_settings &s = settings();
    mosquitto_reconnect_delay_set(client, k_reconnect_delay_s, k_reconnect_delay_max_s, true);
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_message_callback_set(client, on_message);
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_unsubscribe_callback_set(client, on_unsubscribe);
    if (s.broker_user.empty()) mosquitto_username_pw_set(client, nullptr, nullptr);
    else mosquitto_username_pw_set(client, s.broker_user.c_str(), s.broker_password.c_str());

    if (!s.broker_cafile.empty()) {
        // The broker's certificate is verified against this CA, host name included.
        int rc = mosquitto_tls_set(client, s.broker_cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            my_zlog_warn("TLS set-up failed: %s", mosquitto_strerror(rc));
            return rc;
        }
    }

    const broker_address *broker = mqtt_broker_current();
    if (broker == nullptr) return MOSQ_ERR_INVAL;
    // TLS checks the certificate against this host name, whichever broker of the list it is.
    std::string lookup_error;
    int rc = connect_and_wait(client, broker, !s.broker_cafile.empty(), &lookup_error);
    if (rc == MOSQ_ERR_TIMEOUT) {
        // The library has no text of its own for this one.
        my_zlog_warn("Failed to connect to broker: no answer within %d ms", s.broker_connect_timeout_ms);
        return rc;
    }
    if (rc == MOSQ_ERR_EAI && !lookup_error.empty()) {
        my_zlog_warn("Failed to connect to broker: %s (%s: %s)", mosquitto_strerror(rc), broker->host.c_str(),
                     lookup_error.c_str());
        return rc;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
        return rc;
    }
    mqtt_publish_set_client(client);
    return 0;
}

int mqtt_cycle(struct mosquitto *client) {
    const car_settings &s = settings();
    // A lost connection ends the loop: the session loop builds the next one, on the next broker
    // of a list, after the reconnect delay.
    int rc = s_link.pending_rc;
    s_link.pending_rc = MOSQ_ERR_SUCCESS;
    while (rc == MOSQ_ERR_SUCCESS) {
        int64_t now = now_ms();
        if (now >= s_link.next_probe_ms) {
            send_probe(client, now);
            s_link.next_probe_ms = now + s.link_probe_ms;
        }
        int64_t waited = link_watch_waiting_ms(&s_link.watch, now);
        if (waited >= s.link_lost_ms) {
            std::string why = "no answer for " + std::to_string(waited) + " ms";
            note_lost(why.c_str());
            rc = MOSQ_ERR_CONN_LOST;
            break;
        }
        int64_t wait = s_link.next_probe_ms - now;
        rc = mosquitto_loop(client, (int)(wait > 0 ? wait : 1), 1);
    }
    my_zlog_warn("mqtt loop error: %s", mosquitto_strerror(rc));
    note_lost(mosquitto_strerror(rc));
    return rc;
}

void mqtt_clean(struct mosquitto *client) {
    if (client != nullptr) {
        // Waits for a publish in progress; later ones find no client.
        mqtt_publish_set_client(nullptr);
        mosquitto_destroy(client);
    }
    mosquitto_lib_cleanup();
    my_zlog_notice("清理成功");
}

void on_connect(struct mosquitto *client, void *, int rc) {
    s_link.connack = true;
    if (rc != 0) {
        fprintf(stderr, "Connection failed with code %d\n", rc);
        my_zlog_fatal("Connection failed");
        return;
    }
    my_zlog_debug("Connected to broker");
    g_session_came_up = true;
    int64_t now = now_ms();
    if (s_link.lost) {
        my_zlog_notice("broker back (%s) after %.1f s away", broker_name().c_str(),
                       (double)(now - s_link.heard_ms) / 1000.0);
        s_link.lost = false;
    }
    s_link.heard_ms = now;
    s_link.late_dropped = 0;
    // The subscriptions' acknowledgements are the first answers: nothing the broker routes
    // through them can come before them.
    link_watch_reset(&s_link.watch);
    s_link.next_probe_ms = now + settings().link_probe_ms;
    const char *app2dev = mqtt_topic_app2dev_number();
    const char *ser2dev = mqtt_topic_ser2dev_number();
    int mid = 0;
    if (app2dev && mosquitto_subscribe(client, &mid, app2dev, 0) == MOSQ_ERR_SUCCESS)
        link_watch_sent(&s_link.watch, mid, now);
    if (ser2dev && mosquitto_subscribe(client, &mid, ser2dev, 0) == MOSQ_ERR_SUCCESS)
        link_watch_sent(&s_link.watch, mid, now);
}

// The server's verification answer decides whether guarded commands run, so it is taken only
// from the server's own topic, which no app account may write (an app could otherwise confirm
// a token the server refused), and from the app's topic only where the settings say the server
// answers there.
static bool verify_answer_trusted(const char *topic) {
    if (topic == nullptr) return false;
    const char *ser2dev = mqtt_topic_ser2dev_number();
    if (ser2dev && strcmp(topic, ser2dev) == 0) return true;
    const char *app2dev = mqtt_topic_app2dev_number();
    return settings().verify_answer_from_app && app2dev && strcmp(topic, app2dev) == 0;
}

static bool is_verify_answer(const cJSON *root) {
    const cJSON *head = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, "head") : nullptr;
    const cJSON *type =
        cJSON_IsObject(head) ? cJSON_GetObjectItemCaseSensitive(head, "message_type") : nullptr;
    return cJSON_IsNumber(type) && type->valueint == 2006;
}

int mqtt_message_handle(const char *topic, const void *payload, size_t len) {
    if (payload == nullptr || len == 0) return -1;
    core_malloc_text copy(static_cast<char *>(malloc(len + 1)));
    if (!copy) return -1;
    memcpy(copy.get(), payload, len);
    copy.get()[len] = '\0';
    core_json_tree root(cJSON_Parse(copy.get()));
    if (!root) return -1;
    if (is_verify_answer(root.get()) && !verify_answer_trusted(topic)) {
        my_zlog_warn("verification answer 2006 on %.*s ignored: only the server's topic is trusted",
                     mylog_outside(topic ? topic : "(none)"), topic ? topic : "(none)");
        return 5;
    }
    int rc = device_message_receive(root.get());
    if (rc == 0) my_zlog_debug("进入设备接收mqtt");
    return rc;
}

void on_message(struct mosquitto *client, void *, const struct mosquitto_message *message) {
    if (client != nullptr) ack_at_once(client);
    if (message == nullptr || message->payloadlen <= 0) return;
    // A command the broker sent while the link was cut waits in the connection and arrives when
    // the link is back, seconds late. It comes behind the last answer to a probe sent before the
    // cut, so an answer that old marks it: it moves nothing and feeds no watchdog.
    int64_t now = now_ms();
    if (link_watch_late(&s_link.watch, now, late_limit_ms()) &&
        moves_outputs(message->payload, (size_t)message->payloadlen)) {
        s_link.late_dropped++;
        s_link.late_newest_ms = s_link.watch.answered_sent_ms < 0 ? -1 : now - s_link.watch.answered_sent_ms;
        return;
    }
    s_link.heard_ms = now;
    mqtt_message_handle(message->topic, message->payload, (size_t)message->payloadlen);
}

void *thread_mqtt_reconnect(void *) {
    std::string why;
    if (s_brokers.empty() && mqtt_brokers_load(&why) != 0) {
        my_zlog_fatal("CAR_BROKER_HOST: %s", why.c_str());
        return nullptr;
    }
    if (mqtt_init() != 0) {
        my_zlog_fatal("mqtt_init failed");
        return nullptr;
    }
    int failed_passes = 0;
    for (;;) {
        g_session_came_up = false;
        bool failed = true;
        bool broker_failed = true; // false when no client could be made: no broker was tried
        if (mosq == nullptr && mqtt_init() != 0) {
            broker_failed = false;
            mqtt_clean(nullptr);
            my_zlog_error("Failed to create mosquitto client");
        } else if ((g_mqtt_grc = mqtt_create(mosq)) != 0) {
            my_zlog_warn("mqtt fail ...");
            mqtt_clean(mosq);
            mosq = nullptr;
        } else {
            g_mqtt_grc = mqtt_cycle(mosq);
            failed = g_mqtt_grc != 0;
            if (failed) {
                my_zlog_warn("mqtt fail ...");
                mqtt_clean(mosq);
                mosq = nullptr;
            }
            my_zlog_warn("mqtt disconnected ...");
        }
        // Without a pause a broker that cannot be reached would be retried thousands of times a
        // second; the pause follows the library's own reconnect delay and restarts from its
        // shortest once a session has come up.
        if (g_session_came_up) failed_passes = 0;
        if (failed || !g_session_came_up) {
            failed_passes++;
            if (broker_failed) mqtt_broker_advance();
            std::this_thread::sleep_for(std::chrono::seconds(mqtt_retry_pause_s(failed_passes)));
        }
    }
}
