// The two-node cluster of integration tests: every step is the cluster script, run under
// timeout(1) so that no step can hang a test.
#include "tests/support/test_cluster.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "tests/support/test_broker.h"
#include "tests/support/test_files.h"

test_cluster::test_cluster(std::vector<test_cluster_account> accounts) : accounts_(std::move(accounts)) {
    char tmpl[] = "/tmp/car-cluster-XXXXXX";
    if (mkdtemp(tmpl)) {
        root_ = tmpl;
        // The nodes run as the package's own user, which must reach the cluster's directory.
        chmod(root_.c_str(), 0755);
        dir_ = root_ + "/cluster";
    }
}

test_cluster::~test_cluster() {
    stop();
    if (!root_.empty()) {
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "test_cluster: could not remove %s\n", root_.c_str());
    }
}

bool test_cluster::run(const std::vector<std::string> &args, int limit_s) {
    if (root_.empty()) return false;
    std::vector<std::string> argv = {"-k", "10", std::to_string(limit_s), "bash", CAR_CLUSTER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_run_program("timeout", argv, root_ + "/script.log") == 0;
}

bool test_cluster::start() {
    if (started_) return true;
    // Marks the cluster as started before the script runs, so that a half-done start is stopped.
    started_ = true;
    // A port picked free can be taken by another test before its node binds it (the nodes start
    // seconds apart): the script then stops what it started, and the start is made again on
    // other ports.
    for (int attempt = 0; attempt < 3; attempt++) {
        size_t seen = output().size();
        if (start_on_free_ports()) return true;
        if (output().find("eaddrinuse", seen) == std::string::npos) return false;
        fprintf(stderr, "test_cluster: a port was taken before its node could bind it; starting again\n");
    }
    return false;
}

bool test_cluster::start_on_free_ports() {
    // Two MQTT listeners and the private epmd: three different free ports.
    int ports[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        for (int tries = 0; tries < 20 && (ports[i] == 0 || (i > 0 && ports[i] == ports[0]) ||
                                           (i > 1 && ports[i] == ports[1]));
             tries++)
            ports[i] = test_free_port();
    }
    std::vector<std::string> args = {"start",
                                     "--dir",
                                     dir_,
                                     "--ports",
                                     std::to_string(ports[0]),
                                     std::to_string(ports[1]),
                                     std::to_string(ports[2])};
    for (const test_cluster_account &a : accounts_) {
        args.push_back("--account");
        args.push_back(a.user);
        args.push_back(a.password);
    }
    if (!run(args, 180)) return false;
    std::istringstream lines(output());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("port1=", 0) == 0) port1_ = atoi(line.c_str() + 6);
        if (line.rfind("port2=", 0) == 0) port2_ = atoi(line.c_str() + 6);
        if (line.rfind("domain=", 0) == 0) domain_ = line.substr(7);
    }
    return port1_ > 0 && port2_ > 0;
}

bool test_cluster::stop_node(int node) { return run({"stop-node", "--dir", dir_, std::to_string(node)}, 60); }

bool test_cluster::start_node(int node) {
    return run({"start-node", "--dir", dir_, std::to_string(node)}, 90);
}

void test_cluster::stop() {
    if (!started_) return;
    started_ = false;
    if (!run({"stop", "--dir", dir_}, 90))
        fprintf(stderr, "test_cluster: stop failed:\n%s\n", output().c_str());
}

std::string test_cluster::output() const { return test_read_file(root_ + "/script.log"); }
