// A private mosquitto broker on free loopback ports for tests, benchmarks, the demo and the
// harness program: a generated configuration and password file (anonymous access off unless
// asked for), TCP_NODELAY on every client connection unless asked otherwise, optionally a TLS
// listener with a certificate of its own and a websockets listener.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/harness/harness_process.h"
#include "tests/harness/harness_scratch_dir.h"

struct harness_broker_options {
    std::string user = "car-test";
    std::string password = "car-test-secret";
    bool tls = false;        // add a TLS listener (certificate signed by a CA made for this broker)
    bool websockets = false; // add a websockets listener (same accounts)
    std::string http_dir;    // with websockets: the listener also serves these files over HTTP
    std::string dir;         // keep the broker's files here (kept afterwards); empty: a scratch dir
    int port = 0;            // the plain listener's port; 0: a free one
    int ws_port = 0;         // the websockets listener's port; 0: a free one
    bool anonymous = false;  // let clients in without an account (benchmarks)
    bool log = true;         // the broker's log in dir/broker.log (all types)
    // set_tcp_nodelay: off only to measure what mosquitto's own default (Nagle's algorithm on
    // the broker's sockets) costs the clients.
    bool tcp_nodelay = true;
    std::vector<std::string> extra_config; // more configuration lines, as they are
    // Address of the plain listener. Tests on the network bed take every address of their own
    // namespace ("0.0.0.0"); the harness still reaches the broker on 127.0.0.1.
    std::string listen_address = "127.0.0.1";
    // Accounts and access rules made elsewhere (tools/broker-accounts): a mosquitto password
    // file whose hashed entries join the account above, and an ACL file the broker enforces
    // (copies are taken at the first start). Empty: the one account, no access rules.
    std::string password_file;
    std::string acl_file;
    // The broker in a process group of its own. A test that holds it with SIGSTOP needs this:
    // the kernel sends SIGHUP and SIGCONT to a process group with a stopped member once no member
    // has a parent outside it (as when the shell that started the test run has gone), and the
    // broker would go on answering.
    bool own_group = false;
};

class harness_broker {
  public:
    explicit harness_broker(harness_broker_options options = harness_broker_options());
    ~harness_broker(); // stops the broker and removes its scratch directory
    harness_broker(const harness_broker &) = delete;
    harness_broker &operator=(const harness_broker &) = delete;

    // Starts the broker and waits until every listener accepts connections (up to 10 s). The
    // first start picks free ports (others, when one was taken before mosquitto could bind it);
    // a restart after stop() keeps them. False (with error()) on failure.
    bool start();
    // Stops the broker (SIGTERM, then SIGKILL after 5 s) and reaps it.
    void stop();
    bool running() const { return child_ && child_->running(); }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    const std::string &host() const { return host_; }
    int port() const { return port_; }         // plain listener
    int tls_port() const { return tls_port_; } // TLS listener, 0 without TLS
    int ws_port() const { return ws_port_; }   // websockets listener, 0 without
    const std::string &user() const { return options_.user; }
    const std::string &password() const { return options_.password; }
    const std::string &cafile() const { return cafile_; } // CA that signed the broker's certificate
    const std::string &dir() const { return dir_; }
    const std::string &error() const { return error_; }

    // The broker's own log so far (connections, subscriptions, ...).
    std::string log_text() const;
    // Waits until the broker's log holds text, at most timeout_ms. Counts occurrences: true once
    // there are at least `count` of them.
    bool wait_log(const std::string &text, int timeout_ms, int count = 1) const;

  private:
    bool prepare();
    bool pick_ports();
    bool start_once();
    bool make_certificate();
    bool write_config() const;
    bool fail(const std::string &why);

    harness_broker_options options_;
    std::unique_ptr<harness_scratch_dir> scratch_;
    std::unique_ptr<harness_child> child_;
    std::string host_ = "127.0.0.1";
    std::string dir_;
    std::string cafile_;
    std::string error_;
    int port_ = 0;
    int tls_port_ = 0;
    int ws_port_ = 0;
    bool prepared_ = false;
    bool ports_kept_ = false; // the ports of a start that succeeded
};

// Makes a self-signed CA (ca.pem, ca.key in dir). Returns the CA's path, or empty on failure.
std::string harness_tls_make_ca(const std::string &dir);
