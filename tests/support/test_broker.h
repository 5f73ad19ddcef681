// A real mosquitto broker for integration tests: loopback only, a generated configuration and
// password file (anonymous access off), optionally a TLS listener with a certificate of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct test_broker_options {
    std::string user = "car-test";
    std::string password = "car-test-secret";
    bool tls = false; // add a TLS listener (certificate signed by a CA made for this broker)
};

class test_broker {
  public:
    explicit test_broker(test_broker_options options = test_broker_options());
    ~test_broker(); // stops the broker and removes its directory
    test_broker(const test_broker &) = delete;
    test_broker &operator=(const test_broker &) = delete;

    // Starts the broker and waits until it accepts connections (up to 10 s). The first start
    // picks free ports; a restart after stop() keeps them. Returns false on failure.
    bool start();
    // Stops the broker (SIGTERM, then SIGKILL after 5 s) and reaps it.
    void stop();
    bool running() const { return pid_ > 0; }

    const std::string &host() const { return host_; }
    int port() const { return port_; }         // plain listener
    int tls_port() const { return tls_port_; } // TLS listener, 0 without TLS
    const std::string &user() const { return options_.user; }
    const std::string &password() const { return options_.password; }
    const std::string &cafile() const { return cafile_; } // CA that signed the broker's certificate
    const std::string &dir() const { return dir_; }

    // The broker's own log so far (connections, subscriptions, ...).
    std::string log_text() const;
    // Waits until the broker's log holds text, at most timeout_ms. Counts occurrences: true once
    // there are at least `count` of them.
    bool wait_log(const std::string &text, int timeout_ms, int count = 1) const;

  private:
    bool prepare();
    bool write_config() const;

    test_broker_options options_;
    std::string host_ = "127.0.0.1";
    std::string dir_;
    std::string cafile_;
    int port_ = 0;
    int tls_port_ = 0;
    pid_t pid_ = -1;
    bool prepared_ = false;
};

// Makes a self-signed CA (ca.pem, ca.key in dir). Returns the CA's path, or empty on failure.
std::string test_tls_make_ca(const std::string &dir);
// A free TCP port on the loopback interface (bound and released), or 0.
int test_free_port(void);
// Runs a program found on PATH (or /usr/sbin, /usr/bin) with argv, output to log_path; returns
// its exit code or -1.
int test_run_program(const std::string &program, const std::vector<std::string> &args,
                     const std::string &log_path);
