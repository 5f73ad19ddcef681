// A car-controller process on the simulated board: its own scratch directory with the install
// directory, trace file and fake-call log, a chosen environment, waits on its log and trace, and
// its exit status. The process runs in its own process group; the whole group is killed when the
// holder goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/harness_fake_log.h"
#include "tests/harness/harness_process.h"
#include "tests/harness/harness_scratch_dir.h"

struct harness_controller_options {
    // Content of install_dir/Deviceld.txt; no file when empty (std::nullopt).
    std::optional<std::string> device_id = std::string("AB0101CDEFGH12\n");
    // CAR_TEST_TIME_SCALE: the 10 s start-up pause becomes 100 ms by default.
    std::string time_scale = "0.01";
    std::string binary;     // the controller program
    std::string fakes_dir;  // CAR_SIM_BIN_DIRS; empty: this process's CAR_SIM_BIN_DIRS
    std::string root;       // keep everything here (kept afterwards); empty: a scratch dir
    std::string netns_path; // run in this network namespace (/run/netns/NAME); empty: this one
    // Files of the test laid over the system's for the controller alone, {file, path it covers}
    // (a resolv.conf over /etc/resolv.conf, a hosts file over /etc/hosts): the controller starts in
    // a mount namespace of its own with each bind-mounted there, so nothing changes for anyone
    // else and nothing is left to remove (the namespace goes with its last process). Needs root.
    std::vector<std::pair<std::string, std::string>> bind_files;
};

class harness_controller {
  public:
    explicit harness_controller(const harness_controller_options &opts);
    ~harness_controller();
    harness_controller(const harness_controller &) = delete;
    harness_controller &operator=(const harness_controller &) = delete;

    // False when the directories could not be made (error() says why).
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    // Where things are. root() holds install/, trace, fake log, fake scenario dir, stdout/stderr.
    const std::string &root() const { return root_; }
    const std::string &install_dir() const { return install_dir_; }
    std::string install_path(const std::string &name) const { return install_dir_ + "/" + name; }
    std::string log_path() const { return install_path("log/log.log"); }
    const std::string &trace_path() const { return trace_path_; }
    const std::string &fake_log_path() const { return fake_log_path_; }
    // CAR_FAKE_DIR: NAME.out / NAME.rc files here say what fake NAME prints and returns.
    const std::string &fake_dir() const { return fake_dir_; }

    // Writes (or replaces) a file below install_dir whole, creating its directories.
    bool write_install_file(const std::string &name, const std::string &content);
    // Environment of the child, set before start(). The child gets this process's environment
    // minus every CAR_* and proxy variable, then the defaults below, then these.
    void set_env(const std::string &name, const std::string &value) { env_[name] = value; }
    void unset_env(const std::string &name) { env_[name] = std::nullopt; }
    // The broker settings of the child (CAR_BROKER_HOST, _PORT, _USER, _PASSWORD).
    void use_broker(const std::string &host, int port, const std::string &user, const std::string &password);

    // Starts the controller. Defaults: CAR_INSTALL_DIR, CAR_SIM_TRACE, CAR_TEST_TIME_SCALE,
    // CAR_SIM_BIN_DIRS (the fakes), CAR_FAKE_LOG, CAR_FAKE_DIR, CAR_BROKER_HOST=127.0.0.1,
    // CAR_BROKER_PORT (a closed loopback port), CAR_NM_CONNECTIONS_DIR, CAR_XAUTHORITY and
    // CAR_THERMAL_FILE inside root(). False (with error()) when it could not start.
    bool start();
    pid_t pid() const { return child_.pid(); }
    // Runs another program to its end with the environment the controller gets (as the service
    // runs its stop commands), standard output and error to output_path. Its exit code, 128 + the
    // signal that ended it, or -1 (with error()).
    int run_alongside(const std::string &program, const std::string &output_path);
    bool running() const { return child_.running(); }

    // Waits for a line of the log / the trace file / the process's standard output or error
    // containing text.
    bool wait_for_log(const std::string &text, int timeout_ms = 30000) const;
    bool wait_for_trace(const std::string &text, int timeout_ms = 30000) const;
    bool wait_for_output(const std::string &text, int timeout_ms = 30000) const;
    // Waits until fake `program` has been called at least `count` times.
    bool wait_for_fake_call(const std::string &program, size_t count = 1, int timeout_ms = 30000) const;

    std::vector<std::string> log_lines() const;
    std::vector<std::string> trace_lines() const;
    std::string stdout_text() const;
    std::string stderr_text() const;
    std::vector<fake_call> fake_calls(const std::string &program) const {
        return fake_log_calls(fake_log_path_, program);
    }
    // Lines of the log / trace containing text.
    std::vector<std::string> log_lines_with(const std::string &text) const;
    std::vector<std::string> trace_lines_with(const std::string &text) const;

    // Sends a signal to the controller itself; false when it is not running.
    bool send_signal(int sig) { return child_.signal(sig); }
    // Waits for the end. Returns the exit code (0-255), 128 + the signal number when a signal
    // ended it, or -1 when it is still running after timeout_ms. Children left in its process
    // group are killed once it has ended.
    int wait_exit(int timeout_ms = 10000) { return child_.wait_exit(timeout_ms); }
    // SIGTERM, then SIGKILL to the group after timeout_ms; returns as wait_exit.
    int stop(int timeout_ms = 5000) { return child_.stop(timeout_ms); }

  private:
    // NAME=VALUE entries of the child's environment (see set_env and start).
    std::vector<std::string> child_environment();
    // Spawns the child from this thread, inside opts_.netns_path when one is given.
    bool spawn_in_namespaces(const harness_spawn_options &o);

    harness_controller_options opts_;
    std::unique_ptr<harness_scratch_dir> scratch_;
    std::string root_, install_dir_, trace_path_, fake_log_path_, fake_dir_, error_;
    std::map<std::string, std::optional<std::string>> env_;
    harness_child child_;
    bool ok_ = false;
};

// One line of the simulated board's trace file: "T_NS CALL ARG...".
struct harness_trace_line {
    int64_t t_ns = 0;
    std::string call;
    std::vector<int> args;
};

// Reads a trace file as it grows: each call returns the whole lines added since the last one.
class harness_trace_reader {
  public:
    explicit harness_trace_reader(std::string path) : path_(std::move(path)) {}
    std::vector<harness_trace_line> next();

  private:
    std::string path_;
    long long offset_ = 0;
};
