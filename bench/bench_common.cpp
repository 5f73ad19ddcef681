// The shared pieces of the benchmarks (see bench_common.h).
#include "bench/bench_common.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace bench {

std::string g_controller, g_fakes, g_out_dir;
std::unique_ptr<harness_broker> g_broker;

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

static harness_controller_options controller_options_for(const std::string &id) {
    harness_controller_options o;
    o.device_id = id + "\n";
    o.time_scale = "0.05";
    o.binary = g_controller;
    o.fakes_dir = g_fakes;
    return o;
}

static std::string device_id_of(const std::string &model, int index) {
    char id[32];
    snprintf(id, sizeof id, "BC%s%08d", model.c_str(), index);
    return id;
}

controller::controller(const std::string &model, int index, harness_broker *broker)
    : id_(device_id_of(model, index)), broker_(broker ? broker : g_broker.get()),
      proc_(controller_options_for(id_)), trace_(proc_.trace_path()) {
    // The fakes answer "browser running", so the camera keeper only checks.
    harness_write_file(proc_.fake_dir() + "/pgrep.out", "4242\n");
    proc_.use_broker(broker_->host(), broker_->port(), broker_->user(), broker_->password());
    // The fakes keep no call records: their writes would count against the controller.
    proc_.unset_env("CAR_FAKE_LOG");
}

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

// A numeric field of /proc/PID/status: "VmRSS" (kB, all resident pages, shared libraries
// included), "RssAnon" (kB, the process's own heap and stacks), "Threads".
long status_field(pid_t pid, const char *field) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line, key = std::string(field) + ":";
    while (std::getline(st, line))
        if (line.rfind(key, 0) == 0) return atol(line.c_str() + key.size());
    return -1;
}

long rss_kb(pid_t pid) { return status_field(pid, "VmRSS"); }

// ---- report -------------------------------------------------------------------------------------

std::ostringstream g_json;
static bool g_json_first = true;

void json_num(const std::string &key, double v) {
    g_json << (g_json_first ? "" : ",\n") << "  \"" << key << "\": " << v;
    g_json_first = false;
}

std::vector<std::string> g_table;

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

} // namespace bench
