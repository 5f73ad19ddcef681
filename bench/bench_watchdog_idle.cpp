// Watchdog timing and the idle cost (CPU per thread, memory).
#include <unistd.h>

#include <mutex>
#include <thread>

#include "bench/bench_common.h"

namespace bench {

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

static void report_idle(const char *label, double target, controller &c, const std::map<int, thread_cpu> &a,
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
    row("idle         %-6s total                   %6.2f %% of a core (target < %.1f)", label, pct, target);
    json_num(std::string("idle_cpu_pct_") + label, pct);
    (void)c;
}

void bench_idle(controller &car, controller &tank, client &pub) {
    long car_rss_start = rss_kb(car.pid()), tank_rss_start = rss_kb(tank.pid());
    long car_anon_start = status_field(car.pid(), "RssAnon");
    // The tank fires once; the firing window closes, then both stay idle.
    pub.publish("app2dev/" + tank.id(), pin_command(27, 1));
    sleep_ms(300);
    pub.publish("app2dev/" + tank.id(), pin_command(27, 0));
    sleep_ms(2000);
    const double secs = 30;
    auto car_a = read_threads(car.pid()), tank_a = read_threads(tank.pid());
    sleep_ms((int)(secs * 1000));
    auto car_b = read_threads(car.pid()), tank_b = read_threads(tank.pid());
    // The car does nothing between heartbeats; the tank streams its turret angle on every tick.
    report_idle("car", 0.3, car, car_a, car_b, secs);
    report_idle("tank", 0.5, tank, tank_a, tank_b, secs);
    for (int i = 0; i < 10000; i++)
        pub.publish("app2dev/" + car.id(), drive_command(i, k_vals[i % k_nvals], mono_ns()));
    sleep_ms(3000);
    long car_rss_after = rss_kb(car.pid());
    long car_anon_after = status_field(car.pid(), "RssAnon");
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

} // namespace bench
