// Benchmarks of the controller against a real local broker: command latency and throughput
// against a bare subscriber (with and without Nagle's algorithm), watchdog timing, idle cost,
// and fleets on one broker and on a two-node cluster (with the loss of a node).
// Usage: car_bench CONTROLLER FAKES_DIR OUT_DIR [FLEET_SIZES] (it starts its own brokers; the
// cluster comes from the CAR_BENCH_CLUSTER_* variables that bench/run sets)
// CAR_BENCH_LATENCY_ONLY=1 runs only the latency part.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "tests/harness/harness_broker.h"
#include "tests/harness/harness_controller.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_process.h"

namespace {

std::string g_controller, g_fakes, g_out_dir;
// The benchmark broker: TCP_NODELAY on, no log (its writes would count against the broker), no
// queue limit for the throughput run.
std::unique_ptr<harness_broker> g_broker;
// The latency part runs again on this one, left at mosquitto's default set_tcp_nodelay false.
std::unique_ptr<harness_broker> g_nagle_broker;
int g_port = 0;
pid_t g_broker_pid = 0;

int64_t mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void sleep_until_ns(int64_t t) {
    for (;;) {
        int64_t d = t - mono_ns();
        if (d <= 0) return;
        struct timespec ts {
            (time_t)(d / 1000000000LL), (long)(d % 1000000000LL)
        };
        nanosleep(&ts, nullptr);
    }
}

// ---- statistics -----------------------------------------------------------------------------

struct stats {
    size_t n = 0;
    double min = 0, p50 = 0, p99 = 0, max = 0, median = 0;
};

stats summarise(std::vector<double> v) {
    stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, (size_t)std::floor(q * (double)(v.size() - 1) + 0.5))];
    };
    s.n = v.size();
    s.min = v.front();
    s.max = v.back();
    s.p50 = s.median = at(0.5);
    s.p99 = at(0.99);
    return s;
}

// ---- the controller under test --------------------------------------------------------------

using trace_line = harness_trace_line;

harness_controller_options controller_options_for(const std::string &id) {
    harness_controller_options o;
    o.device_id = id + "\n";
    o.time_scale = "0.05";
    o.binary = g_controller;
    o.fakes_dir = g_fakes;
    return o;
}

std::string device_id_of(const std::string &model, int index) {
    char id[32];
    snprintf(id, sizeof id, "BC%s%08d", model.c_str(), index);
    return id;
}

// One controller of the benchmarks: the harness's controller process on the benchmark broker.
class controller {
  public:
    controller(const std::string &model, int index, harness_broker *broker = nullptr)
        : id_(device_id_of(model, index)), broker_(broker ? broker : g_broker.get()),
          proc_(controller_options_for(id_)), trace_(proc_.trace_path()) {
        // The fakes answer "browser running", so the camera keeper only checks.
        harness_write_file(proc_.fake_dir() + "/pgrep.out", "4242\n");
        proc_.use_broker(broker_->host(), broker_->port(), broker_->user(), broker_->password());
        // The fakes keep no call records: their writes would count against the controller.
        proc_.unset_env("CAR_FAKE_LOG");
    }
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

std::string drive_command(int seq, int val, int64_t t_send) {
    char buf[320];
    snprintf(
        buf, sizeof buf,
        "{\"head\":{\"message_type\":3},\"body\":{\"token\":\"bench-token\",\"token_time\":\"4102444800\","
        "\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":%d},\"pin_setctrl\":{}},\"seq\":%d,\"t_send_ns\":%lld}",
        val, seq, (long long)t_send);
    return buf;
}

std::string pin_command(int pin, int val) {
    char buf[256];
    snprintf(
        buf, sizeof buf,
        "{\"head\":{\"message_type\":4},\"body\":{\"token\":\"bench-token\",\"token_time\":\"4102444800\","
        "\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":%d,\"val\":%d}}}",
        pin, val);
    return buf;
}

int seq_of(const std::string &payload) {
    size_t p = payload.find("\"seq\":");
    return p == std::string::npos ? -1 : atoi(payload.c_str() + p + 6);
}

// The pin-21 drive writes (not the neutral stops) that appear in the trace.
std::vector<trace_line> drive_writes(const std::vector<trace_line> &t) {
    std::vector<trace_line> out;
    for (const trace_line &l : t)
        if (l.call == "pwmWrite" && l.args.size() == 2 && l.args[0] == 21 && l.args[1] != 75)
            out.push_back(l);
    return out;
}

// Waits until the controller acts on commands: a probe drive command shows up in the trace.
bool wait_ready(controller &c, client &pub, int timeout_s) {
    int64_t end = mono_ns() + (int64_t)timeout_s * 1000000000LL;
    while (mono_ns() < end) {
        pub.publish("app2dev/" + c.id(), drive_command(-1, 111, mono_ns()));
        sleep_ms(200);
        if (!drive_writes(c.new_trace()).empty()) {
            sleep_ms(800); // let the watchdog settle the probe
            c.new_trace();
            return true;
        }
    }
    return false;
}

// ---- /proc readings -----------------------------------------------------------------------------

struct thread_cpu {
    std::string name;
    long ticks;
};

std::map<int, thread_cpu> read_threads(pid_t pid) {
    std::map<int, thread_cpu> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (!tasks) return out;
    while (struct dirent *e = readdir(tasks)) {
        int tid = atoi(e->d_name);
        if (tid <= 0) continue;
        std::ifstream st(dir + "/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string f;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> f; i++) {
            if (i == 14) utime = atol(f.c_str());
            if (i == 15) stime = atol(f.c_str());
        }
        out[tid] = thread_cpu{text.substr(open + 1, close - open - 1), utime + stime};
    }
    closedir(tasks);
    return out;
}

long read_total_ticks(pid_t pid) {
    long sum = 0;
    for (auto &kv : read_threads(pid)) sum += kv.second.ticks;
    return sum;
}

// A field of /proc/PID/status in kB: "VmRSS" (all resident pages, shared libraries included) or
// "RssAnon" (the process's own heap and stacks).
long status_kb(pid_t pid, const char *field) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line, key = std::string(field) + ":";
    while (std::getline(st, line))
        if (line.rfind(key, 0) == 0) return atol(line.c_str() + key.size());
    return -1;
}

long rss_kb(pid_t pid) { return status_kb(pid, "VmRSS"); }

// ---- report -------------------------------------------------------------------------------------

std::ostringstream g_json;
bool g_json_first = true;

void json_num(const std::string &key, double v) {
    g_json << (g_json_first ? "" : ",\n") << "  \"" << key << "\": " << v;
    g_json_first = false;
}

std::vector<std::string> g_table;
void row(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void row(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_table.push_back(buf);
    printf("%s\n", buf);
    fflush(stdout);
}

void json_stats(const std::string &prefix, const stats &s) {
    json_num(prefix + "_n", (double)s.n);
    json_num(prefix + "_min", s.min);
    json_num(prefix + "_p50", s.p50);
    json_num(prefix + "_p99", s.p99);
    json_num(prefix + "_max", s.max);
}

// ---- 1 and 2: latency and throughput ------------------------------------------------------------

struct latency_result {
    int commands = 0, mismatched = 0;
    int held = 0; // commands that reached the board over 20 ms after the bare subscriber had them
    size_t writes = 0;
    stats controller, bare, added;
};

latency_result bench_latency(controller &c, client &pub) {
    const int n = 2000;
    std::vector<int64_t> sent(n, 0), bare(n, 0);
    std::mutex lock;
    client sub("bench-bare-latency");
    sub.on_message([&](int64_t now, const char *, const std::string &p) {
        int s = seq_of(p);
        std::lock_guard<std::mutex> lk(lock);
        if (s >= 0 && s < n) bare[s] = now;
    });
    sub.connect(c.broker());
    sub.subscribe("app2dev/" + c.id());
    sleep_ms(500);
    c.new_trace();
    int64_t next = mono_ns();
    for (int i = 0; i < n; i++) {
        sleep_until_ns(next);
        sent[i] = mono_ns();
        pub.publish("app2dev/" + c.id(), drive_command(i, k_vals[i % k_nvals], sent[i]));
        next += 20000000LL; // 50 Hz
    }
    sleep_ms(1000);
    std::vector<trace_line> w = drive_writes(c.new_trace());
    std::vector<double> ctl_us, bare_us, added_us;
    latency_result r;
    r.commands = n;
    r.writes = w.size();
    for (int i = 0; i < n && i < (int)w.size(); i++) {
        if (w[i].args[1] != k_counts[i % k_nvals]) {
            r.mismatched++;
            continue;
        }
        double ctl = (double)(w[i].t_ns - sent[i]) / 1000.0;
        ctl_us.push_back(ctl);
        std::lock_guard<std::mutex> lk(lock);
        if (bare[i]) {
            double b = (double)(bare[i] - sent[i]) / 1000.0;
            bare_us.push_back(b);
            added_us.push_back(ctl - b);
            r.held += ctl - b > 20000;
        }
    }
    r.controller = summarise(ctl_us);
    r.bare = summarise(bare_us);
    r.added = summarise(added_us);
    if (c.broker() == g_broker.get()) {
        std::ofstream hist(g_out_dir + "/latency.dat");
        for (size_t i = 0; i < ctl_us.size() && i < bare_us.size(); i++)
            hist << ctl_us[i] << " " << bare_us[i] << "\n";
    }
    return r;
}

// The main broker's figures (set_tcp_nodelay true) beside those of the one left at mosquitto's
// default.
void report_latency(const latency_result &on, const latency_result &off) {
    auto line = [&](const char *label, const stats &a, const stats &b) {
        row("latency      %-10s p50 %8.1f  p99 %8.1f  max %8.1f us | p50 %8.1f  p99 %8.1f  max %8.1f us",
            label, a.p50, a.p99, a.max, b.p50, b.p99, b.max);
    };
    row("latency      %d commands at 50 Hz; board writes %zu, mismatched %d (set_tcp_nodelay false: %zu, %d)",
        on.commands, on.writes, on.mismatched, off.writes, off.mismatched);
    row("latency      %-10s %-42s | %s", "broker", "set_tcp_nodelay true", "set_tcp_nodelay false");
    line("controller", on.controller, off.controller);
    line("bare sub", on.bare, off.bare);
    line("added", on.added, off.added);
    row("latency      %-10s %-42d | %d", "added>20ms", on.held, off.held);
    row("latency      added targets: p50 < 100 us, p99 < 1000 us");
    json_stats("latency_controller_us", on.controller);
    json_stats("latency_bare_us", on.bare);
    json_stats("latency_added_us", on.added);
    json_num("latency_added_over_20ms", on.held);
    json_stats("latency_nagle_controller_us", off.controller);
    json_stats("latency_nagle_bare_us", off.bare);
    json_stats("latency_nagle_added_us", off.added);
    json_num("latency_nagle_added_over_20ms", off.held);
}

void bench_throughput(controller &c, client &pub) {
    const int n = 20000;
    std::atomic<int> bare_count{0};
    std::atomic<int64_t> bare_last{0};
    std::atomic<int> bare_disorder{0};
    std::atomic<int> bare_prev{-1};
    client sub("bench-bare-throughput");
    sub.on_message([&](int64_t now, const char *, const std::string &p) {
        int s = seq_of(p);
        if (s < 0) return;
        if (s <= bare_prev.load()) bare_disorder++;
        bare_prev = s;
        bare_count++;
        bare_last = now;
    });
    sub.connect();
    sub.subscribe("app2dev/" + c.id());
    sleep_ms(500);
    c.new_trace();
    int64_t t0 = mono_ns();
    for (int i = 0; i < n; i++)
        pub.publish("app2dev/" + c.id(), drive_command(i, k_vals[i % k_nvals], mono_ns()));
    int64_t t_pub = mono_ns();
    std::vector<trace_line> all;
    size_t last_size = (size_t)-1;
    int64_t deadline = mono_ns() + 120000000000LL;
    while (mono_ns() < deadline) {
        sleep_ms(1000);
        std::vector<trace_line> w = drive_writes(c.new_trace());
        all.insert(all.end(), w.begin(), w.end());
        if (all.size() >= (size_t)n && bare_count >= n) break;
        if (all.size() == last_size && bare_count >= n) break; // nothing more arrives
        last_size = all.size();
    }
    int reordered = 0;
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].args[1] != k_counts[i % k_nvals]) reordered++;
    double ctl_s = all.empty() ? 0 : (double)(all.back().t_ns - t0) / 1e9;
    double bare_s = (double)(bare_last - t0) / 1e9;
    double ctl_rate = ctl_s > 0 ? (double)all.size() / ctl_s : 0;
    double bare_rate = bare_s > 0 ? (double)bare_count / bare_s : 0;
    row("throughput   %d published in %.3f s", n, (double)(t_pub - t0) / 1e9);
    row("throughput   controller  %6zu on the board in %.3f s (%.0f/s), lost %zu, out of order %d",
        all.size(), ctl_s, ctl_rate, (size_t)n - std::min(all.size(), (size_t)n), reordered);
    row("throughput   bare sub    %6d received in %.3f s (%.0f/s), lost %d, out of order %d",
        bare_count.load(), bare_s, bare_rate, n - bare_count.load(), bare_disorder.load());
    row("throughput   ratio controller/bare %.2f (target >= 0.5)", bare_rate > 0 ? ctl_rate / bare_rate : 0);
    json_num("throughput_controller_per_s", ctl_rate);
    json_num("throughput_bare_per_s", bare_rate);
    json_num("throughput_ratio", bare_rate > 0 ? ctl_rate / bare_rate : 0);
    json_num("throughput_controller_lost", (double)n - (double)std::min(all.size(), (size_t)n));
    json_num("throughput_controller_out_of_order", reordered);
    json_num("throughput_bare_lost", n - bare_count.load());
}

// ---- 3: watchdog --------------------------------------------------------------------------------

void bench_watchdog(std::vector<controller *> cs, client &pub, int trials_each) {
    std::vector<double> first_ms, spacing_ms;
    std::mutex lock;
    std::vector<std::thread> th;
    for (controller *c : cs) {
        th.emplace_back([&, c] {
            for (int t = 0; t < trials_each; t++) {
                c->new_trace();
                pub.publish("app2dev/" + c->id(), drive_command(t, k_vals[t % k_nvals], mono_ns()));
                sleep_ms(850);
                std::vector<trace_line> tr = c->new_trace();
                int64_t cmd = 0;
                std::vector<int64_t> stops;
                for (const trace_line &l : tr) {
                    if (l.call != "pwmWrite" || l.args.size() != 2 || l.args[0] != 21) continue;
                    if (l.args[1] != 75 && !cmd) cmd = l.t_ns;
                    else if (l.args[1] == 75 && cmd) stops.push_back(l.t_ns);
                }
                std::lock_guard<std::mutex> lk(lock);
                if (cmd && !stops.empty()) first_ms.push_back((double)(stops[0] - cmd) / 1e6);
                for (size_t i = 1; i < stops.size(); i++)
                    spacing_ms.push_back((double)(stops[i] - stops[i - 1]) / 1e6);
            }
        });
    }
    for (std::thread &t : th) t.join();
    stats f = summarise(first_ms), s = summarise(spacing_ms);
    int outside = 0;
    for (double v : first_ms) outside += (v < 400 || v > 500);
    row("watchdog     first stop  n %zu  min %.1f ms  median %.1f ms  max %.1f ms  outside 400-500: %d", f.n,
        f.min, f.median, f.max, outside);
    row("watchdog     repeat      n %zu  min %.1f ms  median %.1f ms  max %.1f ms", s.n, s.min, s.median,
        s.max);
    json_stats("watchdog_first_stop_ms", f);
    json_num("watchdog_first_stop_outside_window", outside);
    json_stats("watchdog_repeat_ms", s);
}

// ---- 4: idle cost ---------------------------------------------------------------------------------

void report_idle(const char *label, controller &c, const std::map<int, thread_cpu> &a,
                 const std::map<int, thread_cpu> &b, double secs) {
    long hz = sysconf(_SC_CLK_TCK);
    long total = 0;
    for (auto &kv : b) {
        auto it = a.find(kv.first);
        long d = kv.second.ticks - (it == a.end() ? 0 : it->second.ticks);
        total += d;
        double pct = 100.0 * (double)d / ((double)hz * secs);
        row("idle         %-6s thread %-16s %6.2f %% of a core", label, kv.second.name.c_str(), pct);
    }
    double pct = 100.0 * (double)total / ((double)hz * secs);
    row("idle         %-6s total                   %6.2f %% of a core (target < 0.5)", label, pct);
    json_num(std::string("idle_cpu_pct_") + label, pct);
    (void)c;
}

void bench_idle(controller &car, controller &tank, client &pub) {
    long car_rss_start = rss_kb(car.pid()), tank_rss_start = rss_kb(tank.pid());
    long car_anon_start = status_kb(car.pid(), "RssAnon");
    // The tank fires once; the firing window closes, then both stay idle.
    pub.publish("app2dev/" + tank.id(), pin_command(27, 1));
    sleep_ms(300);
    pub.publish("app2dev/" + tank.id(), pin_command(27, 0));
    sleep_ms(2000);
    const double secs = 30;
    auto car_a = read_threads(car.pid()), tank_a = read_threads(tank.pid());
    sleep_ms((int)(secs * 1000));
    auto car_b = read_threads(car.pid()), tank_b = read_threads(tank.pid());
    report_idle("car", car, car_a, car_b, secs);
    report_idle("tank", tank, tank_a, tank_b, secs);
    for (int i = 0; i < 10000; i++)
        pub.publish("app2dev/" + car.id(), drive_command(i, k_vals[i % k_nvals], mono_ns()));
    sleep_ms(3000);
    long car_rss_after = rss_kb(car.pid());
    long car_anon_after = status_kb(car.pid(), "RssAnon");
    row("memory       car  resident after start %ld kB, after 10000 commands %ld kB (target < 10240 kB)",
        car_rss_start, car_rss_after);
    row("memory       car  of which its own (anonymous) pages: %ld kB after start, %ld kB after",
        car_anon_start, car_anon_after);
    json_num("rss_anon_kb_car_start", (double)car_anon_start);
    json_num("rss_anon_kb_car_after_10000", (double)car_anon_after);
    row("memory       tank resident after start %ld kB", tank_rss_start);
    json_num("rss_kb_car_start", (double)car_rss_start);
    json_num("rss_kb_car_after_10000", (double)car_rss_after);
    json_num("rss_kb_tank_start", (double)tank_rss_start);
}

// ---- 5: fleet -------------------------------------------------------------------------------------

// The brokers a fleet runs on: one mosquitto, or the nodes of a cluster. A vehicle's home node is
// the first of its list; the app that drives it is on another node when there is one.
struct fleet_brokers {
    std::string label;
    std::vector<int> ports;
    std::string ctl_user, ctl_password, app_user, app_password;
    std::function<std::vector<pid_t>()> pids; // the broker processes now running
    std::function<bool()> stop_first;         // stops the first node; null: no fail-over
    std::function<bool()> start_first;        // brings it back for the next run
};

struct fleet_result {
    int count = 0;
    int intervals = 0, late = 0, silent = 0;
    double worst = 0;
    stats latency_us;
    int commands = 0, commands_lost = 0;
    double cpu_ctl = 0, cpu_broker = 0;
    long rss_ctl = 0, rss_broker = 0;
    bool failover = false;
    int moved = 0, moved_back = 0, others_reconnected = 0;
    double sessions_back_s = -1, heartbeats_back_s = -1;
    double outage_s = -1; // longest time a moved vehicle spent between losing its node and its new session
    int after_sent = 0, after_lost = 0;
};

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

// Wall-clock milliseconds of the last log line holding text ("2026-12-21 07:16:31.123 [DEBUG] ..."), or -1.
int64_t last_log_ms(const std::string &log, const std::string &text) {
    size_t at = log.rfind(text);
    if (at == std::string::npos) return -1;
    size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    struct tm tm {};
    int ms = 0;
    if (sscanf(log.c_str() + line, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return (int64_t)mktime(&tm) * 1000 + ms;
}

int64_t wall_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

long broker_ticks(const fleet_brokers &b) {
    long sum = 0;
    for (pid_t p : b.pids()) sum += read_total_ticks(p);
    return sum;
}

long broker_rss(const fleet_brokers &b) {
    long sum = 0;
    for (pid_t p : b.pids()) sum += std::max(0L, rss_kb(p));
    return sum;
}

const char k_received[] = "进入设备接收mqtt"; // logged for every envelope the controller handled

fleet_result bench_fleet(int count, const fleet_brokers &brokers) {
    static const char *models[] = {"0101", "0102", "0103", "0104", "0202", "0203", "0206", "0401"};
    const size_t nodes = brokers.ports.size();
    fleet_result r;
    r.count = count;
    std::vector<std::unique_ptr<controller>> fleet;
    std::vector<size_t> home;
    std::map<std::string, double> period_s;
    for (int i = 0; i < count; i++) {
        const char *m = models[i % 8];
        fleet.emplace_back(new controller(m, 1000 + i));
        // Split across the nodes: vehicle i starts on node i % nodes and lists the others after it.
        size_t h = (size_t)(i / 8) % nodes;
        home.push_back(h);
        std::string list;
        for (size_t k = 0; k < nodes; k++)
            list +=
                (k ? "," : "") + std::string("127.0.0.1:") + std::to_string(brokers.ports[(h + k) % nodes]);
        fleet.back()->use_brokers(list, brokers.ctl_user, brokers.ctl_password);
        period_s[fleet.back()->id()] = strcmp(m, "0202") == 0 ? 1.35 : 3.0;
    }
    // Heartbeats are watched on the last node, which stays up through the fail-over.
    std::mutex lock;
    std::map<std::string, std::vector<int64_t>> beats;
    client sub("bench-fleet-" + brokers.label);
    sub.on_message([&](int64_t now, const char *topic, const std::string &) {
        std::lock_guard<std::mutex> lk(lock);
        beats[topic + 8].push_back(now); // after "dev2app/"
    });
    if (!sub.connect(brokers.ports.back(), brokers.app_user, brokers.app_password)) {
        fprintf(stderr, "fleet %s: the heartbeat subscriber cannot connect\n", brokers.label.c_str());
        return r;
    }
    sub.subscribe("dev2app/+");
    // One app client per node; a vehicle is driven from the node after its home node.
    std::vector<std::unique_ptr<client>> apps;
    for (size_t k = 0; k < nodes; k++) {
        apps.emplace_back(new client("bench-fleet-app-" + brokers.label + std::to_string(k)));
        if (!apps.back()->connect(brokers.ports[k], brokers.app_user, brokers.app_password)) {
            fprintf(stderr, "fleet %s: the app cannot connect to node %zu\n", brokers.label.c_str(), k + 1);
            return r;
        }
    }
    for (auto &c : fleet) c->start();
    // Every controller up and sending (at most 90 s), then a little more for the first intervals.
    int64_t give_up = mono_ns() + 90 * 1000000000LL;
    for (;;) {
        size_t up = 0;
        {
            std::lock_guard<std::mutex> lk(lock);
            for (auto &c : fleet) up += beats.count(c->id()) ? 1 : 0;
        }
        if (up == fleet.size() || mono_ns() > give_up) break;
        sleep_ms(500);
    }
    sleep_ms(3000);

    long ticks_a = 0, ticks_b = 0;
    for (auto &c : fleet) ticks_a += read_total_ticks(c->pid());
    long broker_a = broker_ticks(brokers);
    int64_t t_a = mono_ns();
    {
        std::lock_guard<std::mutex> lk(lock);
        beats.clear();
    }
    // While the heartbeats are timed, the app drives the 0101 cars at 5 Hz each from the node
    // after their own: the command latency across the broker(s), send to board write.
    struct sent_cmd {
        int64_t t;
        int count;
    };
    std::vector<size_t> cars;
    for (size_t i = 0; i < fleet.size(); i++)
        if (fleet[i]->id().substr(2, 4) == "0101") cars.push_back(i);
    std::map<size_t, std::vector<sent_cmd>> sent;
    for (size_t i : cars) fleet[i]->new_trace();
    const double window = 40;
    const int per_car = 150; // 30 s at 5 Hz, inside the window
    int64_t next = mono_ns();
    for (int k = 0; k < per_car; k++) {
        for (size_t j = 0; j < cars.size(); j++) {
            size_t i = cars[j];
            // Spread over the 200 ms period so that the cars' commands do not go out in one burst.
            sleep_until_ns(next + (int64_t)j * 200000000LL / (int64_t)cars.size());
            int64_t t = mono_ns();
            apps[(home[i] + 1) % nodes]->publish("app2dev/" + fleet[i]->id(),
                                                 drive_command(k, k_vals[k % k_nvals], t));
            sent[i].push_back({t, k_counts[k % k_nvals]});
        }
        next += 200000000LL;
    }
    sleep_until_ns(t_a + (int64_t)(window * 1e9));
    int64_t t_b = mono_ns();
    for (auto &c : fleet) ticks_b += read_total_ticks(c->pid());
    long broker_b = broker_ticks(brokers);
    for (auto &c : fleet) r.rss_ctl += rss_kb(c->pid());
    r.rss_broker = broker_rss(brokers);

    std::vector<double> lat_us;
    for (size_t i : cars) {
        std::vector<trace_line> w = drive_writes(fleet[i]->new_trace());
        const std::vector<sent_cmd> &s = sent[i];
        size_t j = 0;
        int matched = 0;
        for (const trace_line &l : w) {
            while (j < s.size() && (s[j].count != l.args[1] || s[j].t > l.t_ns)) j++;
            if (j == s.size()) break;
            lat_us.push_back((double)(l.t_ns - s[j].t) / 1000.0);
            matched++;
            j++;
        }
        r.commands += (int)s.size();
        r.commands_lost += (int)s.size() - matched;
    }
    r.latency_us = summarise(lat_us);

    struct model_beats {
        int intervals = 0, late = 0;
        std::vector<double> ratio;
    };
    std::map<std::string, model_beats> by_model;
    {
        std::lock_guard<std::mutex> lk(lock);
        for (auto &c : fleet) {
            std::vector<int64_t> &b = beats[c->id()];
            double p = period_s[c->id()];
            model_beats &mb = by_model[c->id().substr(2, 4)];
            if (b.size() < 2) {
                r.silent++;
                continue;
            }
            for (size_t i = 1; i < b.size(); i++) {
                double q = (double)(b[i] - b[i - 1]) / 1e9 / p;
                r.intervals++;
                mb.intervals++;
                mb.ratio.push_back(q);
                r.worst = std::max(r.worst, q);
                if (q > 1.2) {
                    r.late++;
                    mb.late++;
                }
            }
            double gap_end = (double)(t_b - b.back()) / 1e9 / p;
            if (gap_end > 1.2) {
                r.late++;
                mb.late++;
            }
        }
    }
    const std::string tag = "fleet " + brokers.label + " " + std::to_string(count);
    for (auto &kv : by_model) {
        stats st = summarise(kv.second.ratio);
        row("%-22s model %s: %4d intervals, late %4d, interval / nominal period median %.2f max %.2f",
            tag.c_str(), kv.first.c_str(), kv.second.intervals, kv.second.late, st.median, st.max);
    }
    long hz = sysconf(_SC_CLK_TCK);
    double secs = (double)(t_b - t_a) / 1e9;
    r.cpu_ctl = 100.0 * (double)(ticks_b - ticks_a) / ((double)hz * secs);
    r.cpu_broker = 100.0 * (double)(broker_b - broker_a) / ((double)hz * secs);

    if (brokers.stop_first) {
        // Fail-over: the first node stops mid-run. Its vehicles must come back on the other
        // node; then every vehicle gets commands, and none may be lost.
        r.failover = true;
        std::vector<size_t> before(fleet.size());
        for (size_t i = 0; i < fleet.size(); i++)
            before[i] = count_of(fleet[i]->log_text(), "Connected to broker");
        int64_t t0 = mono_ns(), t0_wall = wall_ms();
        if (!brokers.stop_first())
            fprintf(stderr, "fleet %s: stopping the first node failed\n", brokers.label.c_str());
        std::vector<double> session_s(fleet.size(), -1), beat_s(fleet.size(), -1);
        int64_t limit = t0 + 120 * 1000000000LL;
        for (;;) {
            int pending = 0;
            for (size_t i = 0; i < fleet.size(); i++) {
                if (home[i] != 0 || beat_s[i] >= 0) continue;
                if (session_s[i] < 0) {
                    std::string log = fleet[i]->log_text();
                    if (count_of(log, "Connected to broker") > before[i])
                        session_s[i] = (double)(last_log_ms(log, "Connected to broker") - t0_wall) / 1000.0;
                }
                if (session_s[i] >= 0) {
                    // The first heartbeat the app sees after the new session came up.
                    int64_t up = t0 + (int64_t)(session_s[i] * 1e9);
                    std::lock_guard<std::mutex> lk(lock);
                    for (int64_t b : beats[fleet[i]->id()])
                        if (b > up) {
                            beat_s[i] = (double)(b - t0) / 1e9;
                            break;
                        }
                }
                if (beat_s[i] < 0) pending++;
            }
            if (pending == 0 || mono_ns() > limit) break;
            sleep_ms(200);
        }
        for (size_t i = 0; i < fleet.size(); i++) {
            if (home[i] == 0) {
                r.moved++;
                if (beat_s[i] >= 0) {
                    r.moved_back++;
                    std::string log = fleet[i]->log_text();
                    int64_t lost = last_log_ms(log, "mqtt loop error");
                    if (lost >= 0)
                        r.outage_s = std::max(
                            r.outage_s, (double)(last_log_ms(log, "Connected to broker") - lost) / 1000.0);
                    r.sessions_back_s = std::max(r.sessions_back_s, session_s[i]);
                    r.heartbeats_back_s = std::max(r.heartbeats_back_s, beat_s[i]);
                }
            } else if (count_of(fleet[i]->log_text(), "Connected to broker") > before[i]) {
                r.others_reconnected++;
            }
        }
        if (r.moved_back < r.moved) r.sessions_back_s = r.heartbeats_back_s = r.outage_s = -1;
    }

    // Commands after it (or, on one broker, after the timed window): five drive commands to
    // every vehicle from the surviving node, counted in each controller's log.
    const int rounds = 5;
    std::vector<size_t> received_before(fleet.size());
    for (size_t i = 0; i < fleet.size(); i++) received_before[i] = count_of(fleet[i]->log_text(), k_received);
    client &survivor = *apps.back();
    for (int k = 0; k < rounds; k++) {
        for (size_t i = 0; i < fleet.size(); i++)
            survivor.publish("app2dev/" + fleet[i]->id(),
                             drive_command(1000 + k, k_vals[k % k_nvals], mono_ns()));
        sleep_ms(200);
    }
    // Each controller logs as it handles them; wait until all are in or 30 s have passed (a
    // command still unhandled then counts as lost).
    int64_t until = mono_ns() + 30 * 1000000000LL;
    int received = 0;
    do {
        sleep_ms(500);
        received = 0;
        for (size_t i = 0; i < fleet.size(); i++)
            received += (int)std::min<size_t>(rounds, count_of(fleet[i]->log_text(), k_received) -
                                                          received_before[i]);
    } while (received < rounds * count && mono_ns() < until);
    r.after_sent = rounds * count;
    r.after_lost = r.after_sent - received;

    if (brokers.start_first && !brokers.start_first())
        fprintf(stderr, "fleet %s: the first node did not start again\n", brokers.label.c_str());
    return r;
}

void json_fleet(const std::string &p, const fleet_result &r) {
    json_num(p + "_controllers", r.count);
    json_num(p + "_intervals", r.intervals);
    json_num(p + "_late", r.late);
    json_num(p + "_silent", r.silent);
    json_num(p + "_worst_period_ratio", r.worst);
    json_stats(p + "_latency_us", r.latency_us);
    json_num(p + "_commands", r.commands);
    json_num(p + "_commands_lost", r.commands_lost);
    json_num(p + "_cpu_pct_controllers", r.cpu_ctl);
    json_num(p + "_cpu_pct_broker", r.cpu_broker);
    json_num(p + "_rss_kb_controllers", (double)r.rss_ctl);
    json_num(p + "_rss_kb_broker", (double)r.rss_broker);
    json_num(p + "_after_commands", r.after_sent);
    json_num(p + "_after_commands_lost", r.after_lost);
    if (r.failover) {
        json_num(p + "_failover_moved", r.moved);
        json_num(p + "_failover_back", r.moved_back);
        json_num(p + "_failover_sessions_back_s", r.sessions_back_s);
        json_num(p + "_failover_heartbeats_back_s", r.heartbeats_back_s);
        json_num(p + "_failover_longest_outage_s", r.outage_s);
        json_num(p + "_failover_others_reconnected", r.others_reconnected);
    }
}

// The figures of each fleet run in one column each.
void fleet_table(const std::vector<std::pair<std::string, fleet_result>> &runs) {
    if (runs.empty()) return;
    auto line = [&](const char *name, const std::function<std::string(const fleet_result &)> &cell) {
        std::string text = std::string("fleet  ") + name;
        text.resize(56, ' ');
        for (auto &run : runs) {
            std::string c = cell(run.second);
            if (c.size() < 22) c.resize(22, ' ');
            text += c;
        }
        row("%s", text.c_str());
    };
    auto fmt = [](const char *f, auto... v) {
        char b[64];
        snprintf(b, sizeof b, f, v...);
        return std::string(b);
    };
    std::string head = "fleet  side by side";
    head.resize(56, ' ');
    for (auto &run : runs) {
        std::string c = run.first;
        c.resize(22, ' ');
        head += c;
    }
    row("%s", head.c_str());
    line("controllers", [&](const fleet_result &r) { return fmt("%d", r.count); });
    line("heartbeats on time (<= 1.2 x period)", [&](const fleet_result &r) {
        return fmt("%d/%d", r.intervals - std::min(r.intervals, r.late), r.intervals);
    });
    line("late / silent vehicles", [&](const fleet_result &r) { return fmt("%d / %d", r.late, r.silent); });
    line("worst interval / period", [&](const fleet_result &r) { return fmt("%.2f", r.worst); });
    line("command latency p50 (ms)",
         [&](const fleet_result &r) { return fmt("%.2f", r.latency_us.p50 / 1000.0); });
    line("command latency p99 (ms)",
         [&](const fleet_result &r) { return fmt("%.2f", r.latency_us.p99 / 1000.0); });
    line("commands lost (0101 cars)",
         [&](const fleet_result &r) { return fmt("%d/%d", r.commands_lost, r.commands); });
    line("broker CPU (% of a core)", [&](const fleet_result &r) { return fmt("%.1f", r.cpu_broker); });
    line("broker memory (MB resident)",
         [&](const fleet_result &r) { return fmt("%.1f", (double)r.rss_broker / 1024.0); });
    line("controllers CPU (% of a core, all)", [&](const fleet_result &r) { return fmt("%.1f", r.cpu_ctl); });
    line("controllers memory (MB, all)",
         [&](const fleet_result &r) { return fmt("%.1f", (double)r.rss_ctl / 1024.0); });
    line("fail-over: vehicles moved / back", [&](const fleet_result &r) {
        return r.failover ? fmt("%d / %d", r.moved, r.moved_back) : std::string("-");
    });
    line("fail-over: all sessions back after the stop (s)", [&](const fleet_result &r) {
        return r.failover ? fmt("%.1f", r.sessions_back_s) : std::string("-");
    });
    line("fail-over: longest outage of a vehicle (s)",
         [&](const fleet_result &r) { return r.failover ? fmt("%.1f", r.outage_s) : std::string("-"); });
    line("fail-over: all heartbeats back after the stop (s)", [&](const fleet_result &r) {
        return r.failover ? fmt("%.1f", r.heartbeats_back_s) : std::string("-");
    });
    line("fail-over: others reconnected", [&](const fleet_result &r) {
        return r.failover ? fmt("%d", r.others_reconnected) : std::string("-");
    });
    line("commands lost after it (all vehicles)",
         [&](const fleet_result &r) { return fmt("%d/%d", r.after_lost, r.after_sent); });
}

pid_t read_pid_file(const std::string &path) {
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return pid > 0 && kill((pid_t)pid, 0) == 0 ? (pid_t)pid : 0;
}

std::string env_or(const char *name, const char *fallback) {
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s CONTROLLER FAKES_DIR OUT_DIR [FLEET_SIZE]\n", argv[0]);
        return 2;
    }
    g_controller = argv[1];
    g_fakes = argv[2];
    g_out_dir = argv[3];
    // Fleet sizes: "100", or several separated by commas ("100,300"); 0 skips the fleet.
    std::vector<int> fleet_sizes;
    {
        std::string list = argc > 4 ? argv[4] : "100";
        std::istringstream in(list);
        std::string item;
        while (std::getline(in, item, ','))
            if (atoi(item.c_str()) > 0) fleet_sizes.push_back(atoi(item.c_str()));
    }
    signal(SIGPIPE, SIG_IGN);
    harness_broker_options bo;
    bo.user = "bench";
    bo.password = harness_random_hex(16);
    bo.log = false;
    bo.extra_config = {"max_queued_messages 0"};
    g_broker.reset(new harness_broker(bo));
    if (!g_broker->start()) {
        fprintf(stderr, "%s\n", g_broker->error().c_str());
        return 1;
    }
    g_port = g_broker->port();
    g_broker_pid = g_broker->pid();
    bo.tcp_nodelay = false;
    bo.password = harness_random_hex(16);
    g_nagle_broker.reset(new harness_broker(bo));
    if (!g_nagle_broker->start()) {
        fprintf(stderr, "%s\n", g_nagle_broker->error().c_str());
        return 1;
    }
    mosquitto_lib_init();
    g_json << "{\n";
    // CAR_BENCH_FLEET_ONLY=1 runs only the fleet part.
    const char *fleet_only = getenv("CAR_BENCH_FLEET_ONLY");
    const char *latency_only = getenv("CAR_BENCH_LATENCY_ONLY");
    bool only_latency = latency_only && strcmp(latency_only, "1") == 0;
    if (!fleet_only || strcmp(fleet_only, "1") != 0) {
        client pub("bench-publisher"), nagle_pub("bench-publisher-nagle");
        if (!pub.connect() || !nagle_pub.connect(g_nagle_broker.get())) {
            fprintf(stderr, "cannot connect to the broker on port %d or %d\n", g_port,
                    g_nagle_broker->port());
            return 1;
        }
        controller car("0101", 1), tank("0202", 2), nagle_car("0101", 3, g_nagle_broker.get());
        std::vector<std::unique_ptr<controller>> dogs;
        for (int i = 0; i < 4 && !only_latency; i++) dogs.emplace_back(new controller("0101", 10 + i));
        car.start();
        if (!only_latency) tank.start();
        for (auto &d : dogs) d->start();
        nagle_car.start();
        bool ready = wait_ready(car, pub, 60);
        for (auto &d : dogs) ready = wait_ready(*d, pub, 60) && ready;
        ready = wait_ready(nagle_car, nagle_pub, 60) && ready;
        if (!ready) {
            fprintf(stderr, "the controllers did not take commands within 60 s\n");
            return 1;
        }
        sleep_ms(2000);
        if (!only_latency) bench_idle(car, tank, pub);
        latency_result on = bench_latency(car, pub), off = bench_latency(nagle_car, nagle_pub);
        report_latency(on, off);
        if (!only_latency) {
            bench_throughput(car, pub);
            std::vector<controller *> dp;
            for (auto &d : dogs) dp.push_back(d.get());
            bench_watchdog(dp, pub, 50);
        }
    }
    fleet_brokers single;
    single.label = "mosquitto";
    single.ports = {g_port};
    single.ctl_user = single.app_user = g_broker->user();
    single.ctl_password = single.app_password = g_broker->password();
    single.pids = [] { return std::vector<pid_t>{g_broker_pid}; };
    // The cluster, when bench/run started one (tests/support/ejabberd-cluster).
    const std::string cluster_dir = env_or("CAR_BENCH_CLUSTER_DIR", "");
    fleet_brokers cluster;
    cluster.label = "cluster";
    if (!cluster_dir.empty()) {
        const std::string script = env_or("CAR_BENCH_CLUSTER_SCRIPT", "");
        cluster.ports = {atoi(env_or("CAR_BENCH_CLUSTER_PORT1", "0").c_str()),
                         atoi(env_or("CAR_BENCH_CLUSTER_PORT2", "0").c_str())};
        cluster.ctl_user = env_or("CAR_BENCH_CLUSTER_CAR_USER", "");
        cluster.ctl_password = env_or("CAR_BENCH_CLUSTER_CAR_PASSWORD", "");
        cluster.app_user = env_or("CAR_BENCH_CLUSTER_APP_USER", "");
        cluster.app_password = env_or("CAR_BENCH_CLUSTER_APP_PASSWORD", "");
        cluster.pids = [cluster_dir] {
            std::vector<pid_t> out;
            for (const char *n : {"/node1/ejabberd.pid", "/node2/ejabberd.pid"})
                if (pid_t p = read_pid_file(cluster_dir + n)) out.push_back(p);
            return out;
        };
        cluster.stop_first = [script, cluster_dir] {
            return harness_run_program("timeout",
                                       {"60", "bash", script, "stop-node", "--dir", cluster_dir, "1"},
                                       cluster_dir + "/../bench-steps.log") == 0;
        };
        cluster.start_first = [script, cluster_dir] {
            return harness_run_program("timeout",
                                       {"90", "bash", script, "start-node", "--dir", cluster_dir, "1"},
                                       cluster_dir + "/../bench-steps.log") == 0;
        };
    }
    std::vector<std::pair<std::string, fleet_result>> runs;
    for (int size : only_latency ? std::vector<int>() : fleet_sizes) {
        fleet_result a = bench_fleet(size, single);
        json_fleet("fleet_mosquitto_" + std::to_string(size), a);
        runs.emplace_back("mosquitto " + std::to_string(size), a);
        if (!cluster_dir.empty()) {
            fleet_result b = bench_fleet(size, cluster);
            json_fleet("fleet_cluster_" + std::to_string(size), b);
            runs.emplace_back("2-node cluster " + std::to_string(size), b);
        }
    }
    fleet_table(runs);
    g_json << "\n}\n";
    std::ofstream(g_out_dir + "/results.json") << g_json.str();
    std::ofstream tbl(g_out_dir + "/results.txt");
    for (const std::string &r : g_table) tbl << r << "\n";
    mosquitto_lib_cleanup();
    return 0;
}
