// Fleets on one broker and on a two-node cluster (with the loss of a node).
#include "bench/bench_fleet.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "modules/drivers/model_table.h"

namespace bench {

static size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

// Wall-clock milliseconds of the last log line holding text ("2026-12-21 07:16:31.123 [DEBUG] ..."), or -1.
static int64_t last_log_ms(const std::string &log, const std::string &text) {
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

static int64_t wall_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static long broker_ticks(const fleet_brokers &b) {
    long sum = 0;
    for (pid_t p : b.pids()) sum += read_total_ticks(p);
    return sum;
}

static long broker_rss(const fleet_brokers &b) {
    long sum = 0;
    for (pid_t p : b.pids()) sum += std::max(0L, rss_kb(p));
    return sum;
}

static const char k_received[] = "进入设备接收mqtt"; // logged for every envelope the controller handled

fleet_result bench_fleet(int count, const fleet_brokers &brokers) {
    // Every model of the controller's table, in turn, with its own heartbeat period.
    std::vector<const device_config *> models;
    for (size_t i = 0; const device_config *row = device_config_at(i); i++) models.push_back(row);
    const size_t nodes = brokers.ports.size();
    fleet_result r;
    r.count = count;
    std::vector<std::unique_ptr<controller>> fleet;
    std::vector<size_t> home;
    std::map<std::string, double> period_s;
    for (int i = 0; i < count; i++) {
        const device_config *m = models[(size_t)i % models.size()];
        fleet.emplace_back(new controller(m->code, 1000 + i));
        // Split across the nodes: each round of models starts on the next node and lists the others
        // after it.
        size_t h = ((size_t)i / models.size()) % nodes;
        home.push_back(h);
        std::string list;
        for (size_t k = 0; k < nodes; k++)
            list +=
                (k ? "," : "") + std::string("127.0.0.1:") + std::to_string(brokers.ports[(h + k) % nodes]);
        fleet.back()->use_brokers(list, brokers.ctl_user, brokers.ctl_password);
        period_s[fleet.back()->id()] = MODEL_HEARTBEAT_TICKS * m->tick_ms / 1000.0;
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

} // namespace bench
