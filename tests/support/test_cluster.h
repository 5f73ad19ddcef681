// A two-node MQTT broker cluster for integration tests: two ejabberd nodes on loopback, joined,
// with the accounts the test names, run by the script tests/support/ejabberd-cluster. A message
// published on one node reaches a subscriber on the other.
#pragma once

#include <string>
#include <vector>

#ifndef CAR_CLUSTER_SCRIPT
#define CAR_CLUSTER_SCRIPT ""
#endif

struct test_cluster_account {
    std::string user; // the account name; its MQTT user name is mqtt_user(user)
    std::string password;
};

class test_cluster {
  public:
    explicit test_cluster(std::vector<test_cluster_account> accounts);
    ~test_cluster(); // stops both nodes and removes the cluster's files
    test_cluster(const test_cluster &) = delete;
    test_cluster &operator=(const test_cluster &) = delete;

    // Starts both nodes, joins them and registers the accounts (bounded: at most 3 minutes an
    // attempt, a few seconds normally; tried again on other ports when one was taken meanwhile).
    // False on failure; output() then says why.
    bool start();
    // Stops node 1 or 2 (its own stop, then SIGKILL), or starts it again; false on failure.
    bool stop_node(int node);
    bool start_node(int node);
    // Stops everything (also done by the destructor).
    void stop();

    const std::string &host() const { return host_; }
    int port(int node) const { return node == 1 ? port1_ : node == 2 ? port2_ : 0; }
    // "user@domain": how an account logs in over MQTT.
    std::string mqtt_user(const std::string &user) const { return user + "@" + domain_; }
    // What the script printed so far (its steps and errors).
    std::string output() const;

  private:
    bool run(const std::vector<std::string> &args, int limit_s);
    bool start_on_free_ports();

    std::vector<test_cluster_account> accounts_;
    std::string root_; // scratch directory: the script's log and the cluster's directory
    std::string dir_;  // the cluster's own directory, made by the script
    std::string host_ = "127.0.0.1";
    std::string domain_ = "localhost";
    int port1_ = 0, port2_ = 0;
    bool started_ = false;
};
