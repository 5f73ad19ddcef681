// What the benchmarks share: the clock, statistics, the controller under test, the MQTT client,
// /proc readings, the report, and each benchmark's entry point for main.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <mosquitto.h>

#include "tests/harness/harness_broker.h"
#include "tests/harness/harness_controller.h"
#include "tests/harness/harness_files.h"

namespace bench {

extern std::string g_controller, g_fakes, g_out_dir;
// The benchmark broker: TCP_NODELAY on, no log (its writes would count against the broker), no
// queue limit for the throughput run.
extern std::unique_ptr<harness_broker> g_broker;

int64_t mono_ns();
void sleep_ms(int ms);
void sleep_until_ns(int64_t t);

// ---- statistics -----------------------------------------------------------------------------

struct stats {
    size_t n = 0;
    double min = 0, p50 = 0, p99 = 0, max = 0, median = 0;
};

stats summarise(std::vector<double> v);

// ---- the controller under test --------------------------------------------------------------

using trace_line = harness_trace_line;

// One controller of the benchmarks: the harness's controller process on the benchmark broker.
class controller {
  public:
    controller(const std::string &model, int index, harness_broker *broker = nullptr);
    ~controller() { proc_.stop(2000); }
    bool start() {
        if (proc_.start()) return true;
        fprintf(stderr, "%s\n", proc_.error().c_str());
        return false;
    }
    // Trace lines appended since the last call.
    std::vector<trace_line> new_trace() { return trace_.next(); }
    const std::string &id() const { return id_; }
    pid_t pid() const { return proc_.pid(); }
    harness_broker *broker() const { return broker_; }
    // Before start(): the broker list (CAR_BROKER_HOST) and the credentials.
    void use_brokers(const std::string &hosts, const std::string &user, const std::string &password) {
        proc_.use_broker(broker_->host(), broker_->port(), user, password);
        proc_.set_env("CAR_BROKER_HOST", hosts);
    }
    std::string log_text() const { return harness_read_file(proc_.log_path()); }

  private:
    std::string id_;
    harness_broker *broker_;
    harness_controller proc_;
    harness_trace_reader trace_;
};

// ---- MQTT clients -----------------------------------------------------------------------------

class client {
  public:
    explicit client(const std::string &name) {
        m_ = mosquitto_new(name.c_str(), true, this);
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(
            m_, [](struct mosquitto *, void *self, const struct mosquitto_message *msg) {
                int64_t now = mono_ns();
                auto *c = static_cast<client *>(self);
                if (c->on_msg_)
                    c->on_msg_(now, msg->topic, std::string((const char *)msg->payload, msg->payloadlen));
            });
    }
    ~client() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    bool connect(const harness_broker *broker = nullptr) {
        const harness_broker &b = broker ? *broker : *g_broker;
        return connect(b.port(), b.user(), b.password());
    }
    bool connect(int port, const std::string &user, const std::string &password) {
        if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
        if (mosquitto_connect(m_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
        return mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
    }
    void subscribe(const std::string &topic) { mosquitto_subscribe(m_, nullptr, topic.c_str(), 0); }
    void publish(const std::string &topic, const std::string &text) {
        mosquitto_publish(m_, nullptr, topic.c_str(), (int)text.size(), text.data(), 0, false);
    }
    void on_message(std::function<void(int64_t, const char *, const std::string &)> f) {
        on_msg_ = std::move(f);
    }

  private:
    struct mosquitto *m_;
    std::function<void(int64_t, const char *, const std::string &)> on_msg_;
};

// Car 0101 forward bands: each value writes one distinct count on pin 21 (never the neutral 75).
const int k_vals[] = {111, 121, 131, 141, 151, 161, 171, 181, 191};
const int k_counts[] = {65, 64, 62, 60, 59, 58, 57, 56, 55};
const int k_nvals = 9;

std::string drive_command(int seq, int val, int64_t t_send);
std::string pin_command(int pin, int val);
int seq_of(const std::string &payload);
// The pin-21 drive writes (not the neutral stops) that appear in the trace.
std::vector<trace_line> drive_writes(const std::vector<trace_line> &t);
// Waits until the controller acts on commands: a probe drive command shows up in the trace.
bool wait_ready(controller &c, client &pub, int timeout_s);

// ---- /proc readings -----------------------------------------------------------------------------

struct thread_cpu {
    std::string name;
    long ticks;
};

std::map<int, thread_cpu> read_threads(pid_t pid);
long read_total_ticks(pid_t pid);
// A field of /proc/PID/status in kB: "VmRSS" (all resident pages, shared libraries included) or
// "RssAnon" (the process's own heap and stacks).
long status_field(pid_t pid, const char *field);
long rss_kb(pid_t pid);

// ---- report -------------------------------------------------------------------------------------

extern std::ostringstream g_json;
extern std::vector<std::string> g_table;
void json_num(const std::string &key, double v);
void row(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void json_stats(const std::string &prefix, const stats &s);

// ---- the benchmarks ---------------------------------------------------------------------------

struct latency_result {
    int commands = 0, mismatched = 0;
    int held = 0; // commands that reached the board over 20 ms after the bare subscriber had them
    size_t writes = 0;
    stats controller, bare, added;
};

latency_result bench_latency(controller &c, client &pub);
// The main broker's figures (set_tcp_nodelay true) beside those of the one left at mosquitto's
// default.
void report_latency(const latency_result &on, const latency_result &off);
void bench_throughput(controller &c, client &pub);
void bench_watchdog(std::vector<controller *> cs, client &pub, int trials_each);
void bench_idle(controller &car, controller &tank, client &pub);

} // namespace bench
