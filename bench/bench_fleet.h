// The fleet benchmark: its brokers and figures, the run, and its report.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bench/bench_common.h"

namespace bench {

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

fleet_result bench_fleet(int count, const fleet_brokers &brokers);
void json_fleet(const std::string &p, const fleet_result &r);
// The figures of each fleet run in one column each.
void fleet_table(const std::vector<std::pair<std::string, fleet_result>> &runs);

} // namespace bench
