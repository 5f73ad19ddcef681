// A real mosquitto broker for integration tests (the harness's broker; a start that fails is
// also a test failure, with the reason).
#pragma once

#include <string>
#include <vector>

#include "tests/harness/harness_broker.h"

using test_broker_options = harness_broker_options;

class test_broker : public harness_broker {
  public:
    explicit test_broker(test_broker_options options = test_broker_options())
        : harness_broker(std::move(options)) {}
    // Starts the broker and waits until it accepts connections (up to 10 s). The first start
    // picks free ports; a restart after stop() keeps them. Returns false on failure.
    bool start();
};

// Makes a self-signed CA (ca.pem, ca.key in dir). Returns the CA's path, or empty on failure.
inline std::string test_tls_make_ca(const std::string &dir) { return harness_tls_make_ca(dir); }
// A free TCP port on the loopback interface (bound and released), or 0.
inline int test_free_port(void) { return harness_free_port(); }
// Runs a program found on PATH (or /usr/sbin, /usr/bin) with argv, output to log_path; returns
// its exit code or -1.
inline int test_run_program(const std::string &program, const std::vector<std::string> &args,
                            const std::string &log_path) {
    return harness_run_program(program, args, log_path);
}
