// Latency of drive commands against a bare subscriber, and throughput.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "bench/bench_common.h"

namespace bench {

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

} // namespace bench
