// The vehicle on a real link (the network test bed: each vehicle in its own namespace on its own
// veth pair, the broker and the app on the other side): drive commands at 10 Hz on delayed,
// jittery and lossy links (latency from publish to the board's write, stops while commands were
// still being sent, late heartbeats, commands dropped as heard late, sessions lost), then the
// time back on the broker after cuts of 2 s and 20 s, with the same address and with a new one.
// Usage: car_bench_network CONTROLLER FAKES_DIR OUT_DIR [VEHICLES]   (root; 4 vehicles by default)
// CAR_BENCH_NETWORK_SECONDS sets the length of each link's run (default 60).
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/harness/harness_netbed.h"

using namespace bench;

namespace {

const int64_t k_ms = 1000000;
const int64_t k_heartbeat_ns = 3000 * k_ms; // car 0101
const int64_t k_late_heartbeat_ns = k_heartbeat_ns * 12 / 10;

struct vehicle {
    std::string id;
    std::unique_ptr<harness_controller> proc;
    std::unique_ptr<harness_trace_reader> trace;
    std::vector<int64_t> sent; // send times of this run's commands, by sequence
    std::vector<int64_t> beats;
};

// Members go in reverse order: the app (whose callback reads the vehicles) first, the bed last.
struct fleet {
    harness_netbed bed;
    std::unique_ptr<harness_broker> broker;
    std::mutex beats_lock;
    std::vector<std::unique_ptr<vehicle>> vehicles;
    std::unique_ptr<client> app;
};

bool start_fleet(fleet &f, int n, const harness_netbed_link &link, int loss) {
    if (!f.bed.start()) {
        fprintf(stderr, "%s\n", f.bed.error().c_str());
        return false;
    }
    harness_broker_options bo;
    bo.user = "bench";
    bo.password = harness_random_hex(16);
    bo.log = false;
    bo.listen_address = "0.0.0.0";
    f.broker.reset(new harness_broker(bo));
    if (!f.broker->start()) {
        fprintf(stderr, "%s\n", f.broker->error().c_str());
        return false;
    }
    f.app.reset(new client("bench-network-app"));
    if (!f.app->connect(f.broker.get())) return false;
    f.app->on_message([&f](int64_t now, const char *topic, const std::string &) {
        std::string id = std::string(topic).substr(sizeof "dev2app/" - 1);
        std::lock_guard<std::mutex> lk(f.beats_lock);
        for (auto &v : f.vehicles)
            if (v->id == id) v->beats.push_back(now);
    });
    f.app->subscribe("dev2app/+");
    for (int i = 0; i < n; i++) {
        int at = f.bed.add_vehicle(link);
        if (at < 0 || (loss > 0 && !f.bed.set_loss(at, loss))) {
            fprintf(stderr, "%s\n", f.bed.error().c_str());
            return false;
        }
        std::unique_ptr<vehicle> v(new vehicle);
        char id[32];
        snprintf(id, sizeof id, "AB0101NETB%04d", i);
        v->id = id;
        harness_controller_options o;
        o.device_id = v->id + "\n";
        o.binary = g_controller;
        o.fakes_dir = g_fakes;
        o.netns_path = f.bed.vehicle_ns_path(at);
        v->proc.reset(new harness_controller(o));
        v->proc->use_broker(f.bed.broker_address(at), f.broker->port(), bo.user, bo.password);
        v->proc->unset_env("CAR_FAKE_LOG");
        if (!v->proc->start()) {
            fprintf(stderr, "%s\n", v->proc->error().c_str());
            return false;
        }
        v->trace.reset(new harness_trace_reader(v->proc->trace_path()));
        std::lock_guard<std::mutex> lk(f.beats_lock);
        f.vehicles.push_back(std::move(v));
    }
    // Every vehicle takes commands.
    int64_t end = mono_ns() + 90000 * k_ms;
    std::vector<bool> ready(n, false);
    while (mono_ns() < end && std::count(ready.begin(), ready.end(), true) < n) {
        for (int i = 0; i < n; i++) {
            if (ready[i]) continue;
            f.app->publish("app2dev/" + f.vehicles[i]->id, drive_command(-1, 111, mono_ns()));
            if (!drive_writes(f.vehicles[i]->trace->next()).empty()) ready[i] = true;
        }
        sleep_ms(200);
    }
    if (std::count(ready.begin(), ready.end(), true) < n) {
        fprintf(stderr, "the vehicles did not take commands within 90 s\n");
        return false;
    }
    sleep_ms(1000);
    for (auto &v : f.vehicles) v->trace->next();
    return true;
}

size_t log_count(const vehicle &v, const std::string &text) {
    return harness_count_of(harness_read_file(v.proc->log_path()), text);
}

// The "dropped N drive and pin commands heard late" lines of a log, summed.
long dropped_late(const vehicle &v) {
    std::string log = harness_read_file(v.proc->log_path());
    const std::string key = "dropped ", what = " drive and pin commands heard late";
    long n = 0;
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        char *end = nullptr;
        long k = strtol(log.c_str() + at + key.size(), &end, 10);
        if (end && log.compare((size_t)(end - log.c_str()), what.size(), what) == 0) n += k;
    }
    return n;
}

struct link_result {
    size_t commands = 0, applied = 0, spurious_stops = 0, beats = 0, late_beats = 0;
    long dropped = 0, lost = 0;
    stats latency_ms;
};

// Each write matched with its command: commands keep their order on the way, some are dropped,
// and the nine values of the cycle tell which command a write belongs to (unless nine in a row
// were dropped).
link_result drive_run(fleet &f, int seconds) {
    for (auto &v : f.vehicles) {
        v->sent.clear();
        std::lock_guard<std::mutex> lk(f.beats_lock);
        v->beats.clear();
    }
    int64_t start = mono_ns(), next = start;
    int n = seconds * 10;
    for (int seq = 0; seq < n; seq++) {
        sleep_until_ns(next);
        for (auto &v : f.vehicles) {
            int64_t now = mono_ns();
            v->sent.push_back(now);
            f.app->publish("app2dev/" + v->id, drive_command(seq, k_vals[seq % k_nvals], now));
        }
        next += 100 * k_ms;
    }
    int64_t last_sent = mono_ns();
    sleep_ms(2000);
    link_result r;
    std::vector<double> latency;
    for (auto &v : f.vehicles) {
        std::vector<trace_line> lines = v->trace->next();
        size_t k = 0;
        bool driving = false;
        for (const trace_line &l : lines) {
            if (l.call != "pwmWrite" || l.args.size() != 2 || l.args[0] != 21) continue;
            if (l.args[1] == 75) {
                if (driving && l.t_ns < last_sent) r.spurious_stops++;
                driving = false;
                continue;
            }
            driving = true;
            size_t j = k;
            while (j < v->sent.size() && (k_counts[j % k_nvals] != l.args[1] || v->sent[j] > l.t_ns)) j++;
            if (j == v->sent.size()) continue;
            latency.push_back((double)(l.t_ns - v->sent[j]) / k_ms);
            r.applied++;
            k = j + 1;
        }
        r.commands += v->sent.size();
        r.dropped += dropped_late(*v);
        r.lost += (long)log_count(*v, "broker lost");
        std::lock_guard<std::mutex> lk(f.beats_lock);
        std::vector<int64_t> beats;
        for (int64_t b : v->beats)
            if (b >= start && b <= last_sent) beats.push_back(b);
        r.beats += beats.size();
        int64_t prev = start;
        for (int64_t b : beats) {
            if (b - prev > k_late_heartbeat_ns) r.late_beats++;
            prev = b;
        }
        if (last_sent - prev > k_late_heartbeat_ns) r.late_beats++;
    }
    r.latency_ms = summarise(latency);
    return r;
}

struct cut_result {
    stats back_ms;
    size_t stale_applied = 0, never_back = 0;
};

// Every link cut at once for cut_ms (the vehicles moved to new addresses half way when move),
// commands sent all through the cut with a value of their own; then commands every 100 ms until
// each vehicle applies one.
cut_result cut_run(fleet &f, int cut_ms, bool move) {
    const int stale_val = k_vals[0], fresh_first = 1;
    for (size_t i = 0; i < f.vehicles.size(); i++) f.bed.cut((int)i);
    int64_t cut_at = mono_ns();
    bool moved = false;
    while (mono_ns() - cut_at < cut_ms * k_ms) {
        if (move && !moved && mono_ns() - cut_at > cut_ms * k_ms / 2) {
            for (size_t i = 0; i < f.vehicles.size(); i++) f.bed.move((int)i);
            moved = true;
        }
        for (auto &v : f.vehicles)
            f.app->publish("app2dev/" + v->id, drive_command(-1, stale_val, mono_ns()));
        sleep_ms(100);
    }
    for (auto &v : f.vehicles) v->trace->next();
    for (size_t i = 0; i < f.vehicles.size(); i++) f.bed.mend((int)i);
    int64_t mended = mono_ns();
    std::vector<int64_t> back(f.vehicles.size(), -1);
    cut_result r;
    int seq = 0;
    while (mono_ns() - mended < 30000 * k_ms && std::count(back.begin(), back.end(), -1) > 0) {
        int val = k_vals[fresh_first + seq++ % (k_nvals - fresh_first)];
        for (size_t i = 0; i < f.vehicles.size(); i++)
            f.app->publish("app2dev/" + f.vehicles[i]->id, drive_command(-1, val, mono_ns()));
        sleep_ms(100);
        for (size_t i = 0; i < f.vehicles.size(); i++)
            for (const trace_line &l : drive_writes(f.vehicles[i]->trace->next())) {
                if (l.args[1] == k_counts[0]) r.stale_applied++;
                else if (back[i] < 0) back[i] = l.t_ns - mended;
            }
    }
    sleep_ms(1000);
    std::vector<double> ms;
    for (size_t i = 0; i < f.vehicles.size(); i++) {
        for (const trace_line &l : drive_writes(f.vehicles[i]->trace->next()))
            if (l.args[1] == k_counts[0]) r.stale_applied++;
        if (back[i] < 0) r.never_back++;
        else ms.push_back((double)back[i] / k_ms);
    }
    r.back_ms = summarise(ms);
    return r;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s CONTROLLER FAKES_DIR OUT_DIR [VEHICLES]\n", argv[0]);
        return 2;
    }
    g_controller = argv[1];
    g_fakes = argv[2];
    g_out_dir = argv[3];
    int n = argc > 4 ? atoi(argv[4]) : 4;
    if (n < 1 || n > 32) {
        fprintf(stderr, "VEHICLES must be 1 to 32\n");
        return 2;
    }
    const char *secs = getenv("CAR_BENCH_NETWORK_SECONDS");
    int seconds = secs && atoi(secs) > 0 ? atoi(secs) : 60;
    std::string why = harness_netbed::unavailable(true);
    if (!why.empty()) {
        fprintf(stderr, "bench/network: %s\n", why.c_str());
        return 3;
    }
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    g_json << "{\n";
    json_num("network_vehicles", n);
    json_num("network_seconds", seconds);
    struct {
        const char *key, *name;
        int delay, jitter, loss;
    } const links[] = {
        {"d20", "20 ms +- 10 ms", 20, 10, 0},
        {"d100", "100 ms +- 50 ms", 100, 50, 0},
        {"loss2", "2 % loss", 0, 0, 2},
        {"loss5_d50", "5 % loss, 50 +- 20 ms", 50, 20, 5},
    };
    row("network      %d vehicles, each on its own link, 10 commands/s for %d s (latency: publish to the "
        "board's write)",
        n, seconds);
    for (const auto &l : links) {
        fleet f;
        harness_netbed_link link;
        link.delay_ms = l.delay;
        link.jitter_ms = l.jitter;
        if (!start_fleet(f, n, link, l.loss)) return 1;
        link_result r = drive_run(f, seconds);
        std::string k = std::string("network_") + l.key;
        json_stats(k + "_latency_ms", r.latency_ms);
        json_num(k + "_commands", (double)r.commands);
        json_num(k + "_applied", (double)r.applied);
        json_num(k + "_dropped_late", (double)r.dropped);
        json_num(k + "_spurious_stops", (double)r.spurious_stops);
        json_num(k + "_heartbeats", (double)r.beats);
        json_num(k + "_late_heartbeats", (double)r.late_beats);
        json_num(k + "_sessions_lost", (double)r.lost);
        row("  %-22s latency p50/p99/max %.1f/%.1f/%.1f ms; applied %zu of %zu, dropped late %ld; spurious "
            "stops %zu; heartbeats %zu, late %zu; sessions lost %ld",
            l.name, r.latency_ms.p50, r.latency_ms.p99, r.latency_ms.max, r.applied, r.commands, r.dropped,
            r.spurious_stops, r.beats, r.late_beats, r.lost);
    }
    {
        fleet f;
        if (!start_fleet(f, n, harness_netbed_link(), 0)) return 1;
        struct {
            const char *key, *name;
            int cut_ms;
            bool move;
        } const cuts[] = {
            {"cut2", "cut 2 s", 2000, false},
            {"cut20", "cut 20 s", 20000, false},
            {"cut20_moved", "cut 20 s, new address", 20000, true},
        };
        for (const auto &c : cuts) {
            cut_result r = cut_run(f, c.cut_ms, c.move);
            std::string k = std::string("network_") + c.key;
            json_stats(k + "_back_ms", r.back_ms);
            json_num(k + "_stale_applied", (double)r.stale_applied);
            json_num(k + "_never_back", (double)r.never_back);
            row("  %-22s back (a fresh command applied) after median %.0f, max %.0f ms; commands of the cut "
                "applied %zu; never back %zu",
                c.name, r.back_ms.median, r.back_ms.max, r.stale_applied, r.never_back);
        }
    }
    g_json << "\n}\n";
    std::ofstream(g_out_dir + "/network.json") << g_json.str();
    std::ofstream tbl(g_out_dir + "/network.txt");
    for (const std::string &r : g_table) tbl << r << "\n";
    mosquitto_lib_cleanup();
    return 0;
}
