// Benchmarks of the controller against a real local broker: command latency and throughput
// against a bare subscriber (with and without Nagle's algorithm), watchdog timing, idle cost,
// and fleets on one broker and on a two-node cluster (with the loss of a node).
// Usage: car_bench CONTROLLER FAKES_DIR OUT_DIR [FLEET_SIZES] (it starts its own brokers; the
// cluster comes from the CAR_BENCH_CLUSTER_* variables that bench/run sets)
// CAR_BENCH_LATENCY_ONLY=1 runs only the latency part.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <mosquitto.h>

#include "bench/bench_common.h"
#include "bench/bench_fleet.h"
#include "tests/harness/harness_broker.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_process.h"

using namespace bench;

namespace {

// The latency part runs again on this one, left at mosquitto's default set_tcp_nodelay false.
std::unique_ptr<harness_broker> g_nagle_broker;
int g_port = 0;
pid_t g_broker_pid = 0;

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
    // CAR_BENCH_WATCHDOG_ONLY=1 runs only the watchdog's timing (short enough to run under a
    // full load of busy loops).
    const char *watchdog_only = getenv("CAR_BENCH_WATCHDOG_ONLY");
    bool only_watchdog = watchdog_only && strcmp(watchdog_only, "1") == 0;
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
        if (!only_latency && !only_watchdog) bench_idle(car, tank, pub);
        if (!only_watchdog) {
            latency_result on = bench_latency(car, pub), off = bench_latency(nagle_car, nagle_pub);
            report_latency(on, off);
        }
        if (!only_latency) {
            if (!only_watchdog) bench_throughput(car, pub);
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
