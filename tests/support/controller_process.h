// A car-controller process for integration tests: its own temporary install directory, trace
// file and fake-call log, a chosen environment, waits on its log and trace, and its exit status.
// The process runs in its own process group; the whole group is killed when the holder goes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_log.h"

// Integration tests get these from tests/integration/CMakeLists.txt.
#ifndef CAR_CONTROLLER_PATH
#define CAR_CONTROLLER_PATH ""
#endif
#ifndef CAR_FAKES_DIR
#define CAR_FAKES_DIR ""
#endif

struct controller_options {
    // Content of install_dir/Deviceld.txt; no file when empty (std::nullopt).
    std::optional<std::string> device_id = std::string("AB0101CDEFGH12\n");
    // CAR_TEST_TIME_SCALE: the 10 s start-up pause becomes 100 ms by default.
    std::string time_scale = "0.01";
    std::string binary = CAR_CONTROLLER_PATH;
    std::string fakes_dir = CAR_FAKES_DIR;
};

class controller_process {
  public:
    explicit controller_process(const controller_options &opts = controller_options());
    ~controller_process();
    controller_process(const controller_process &) = delete;
    controller_process &operator=(const controller_process &) = delete;

    // Where things are. root() holds install/, trace, fake log, fake scenario dir, stdout/stderr.
    const std::string &root() const { return root_; }
    const std::string &install_dir() const { return install_dir_; }
    std::string install_path(const std::string &name) const { return install_dir_ + "/" + name; }
    std::string log_path() const { return install_path("log/log.log"); }
    const std::string &trace_path() const { return trace_path_; }
    const std::string &fake_log_path() const { return fake_log_path_; }
    // CAR_FAKE_DIR: NAME.out / NAME.rc files here say what fake NAME prints and returns.
    const std::string &fake_dir() const { return fake_dir_; }

    // Writes (or replaces) a file below install_dir, creating its directories; true on success.
    bool write_install_file(const std::string &name, const std::string &content);
    // Environment of the child, set before start(). The child gets the test's environment minus
    // every CAR_* and proxy variable, then the defaults below, then these.
    void set_env(const std::string &name, const std::string &value) { env_[name] = value; }
    // The broker settings of the child (CAR_BROKER_HOST, _PORT, _USER, _PASSWORD).
    void use_broker(const std::string &host, int port, const std::string &user, const std::string &password) {
        set_env("CAR_BROKER_HOST", host);
        set_env("CAR_BROKER_PORT", std::to_string(port));
        set_env("CAR_BROKER_USER", user);
        set_env("CAR_BROKER_PASSWORD", password);
    }
    void unset_env(const std::string &name) { env_[name] = std::nullopt; }

    // Starts the controller. Defaults: CAR_INSTALL_DIR, CAR_SIM_TRACE, CAR_TEST_TIME_SCALE,
    // CAR_SIM_BIN_DIRS (the fakes), CAR_FAKE_LOG, CAR_FAKE_DIR, CAR_BROKER_HOST=127.0.0.1,
    // CAR_BROKER_PORT (a closed loopback port), CAR_NM_CONNECTIONS_DIR, CAR_XAUTHORITY and
    // CAR_THERMAL_FILE inside root(). False (with a test failure) when it could not start.
    bool start();
    pid_t pid() const { return pid_; }
    // Runs another program to its end with the environment the controller gets (as the service
    // runs its stop commands), standard output and error to output_path. Its exit code, 128 + the
    // signal that ended it, or -1.
    int run_alongside(const std::string &binary, const std::string &output_path);
    // True while the process has not ended.
    bool running();

    // Polls (every 20 ms, up to timeout_ms) until cond() holds; true if it did.
    static bool wait_until(const std::function<bool()> &cond, int timeout_ms = 10000);
    // Waits for a line of the log / the trace file / the process's standard output or error
    // containing text.
    bool wait_for_log(const std::string &text, int timeout_ms = 10000);
    bool wait_for_trace(const std::string &text, int timeout_ms = 10000);
    bool wait_for_output(const std::string &text, int timeout_ms = 10000);
    // Waits until fake `program` has been called at least `count` times.
    bool wait_for_fake_call(const std::string &program, size_t count = 1, int timeout_ms = 10000);

    std::vector<std::string> log_lines() const { return read_lines(log_path()); }
    std::vector<std::string> trace_lines() const { return read_lines(trace_path_); }
    std::string stdout_text() const { return read_text(root_ + "/stdout"); }
    std::string stderr_text() const { return read_text(root_ + "/stderr"); }
    std::vector<fake_call> fake_calls(const std::string &program) const {
        return fake_log_calls(fake_log_path_, program);
    }
    // Lines of the log / trace containing text.
    std::vector<std::string> log_lines_with(const std::string &text) const;
    std::vector<std::string> trace_lines_with(const std::string &text) const;

    // Sends a signal to the controller itself; false when it is not running.
    bool send_signal(int sig);
    // Waits for the end. Returns the exit code (0-255), 128 + the signal number when a signal
    // ended it, or -1 when it is still running after timeout_ms. Children left in its process
    // group are killed once it has ended.
    int wait_exit(int timeout_ms = 10000);
    // SIGTERM, then SIGKILL after timeout_ms; returns as wait_exit.
    int stop(int timeout_ms = 5000);

    static std::vector<std::string> read_lines(const std::string &path);
    static std::string read_text(const std::string &path);

  private:
    void kill_group();
    // NAME=VALUE lines of the child's environment (see set_env and start).
    std::vector<std::string> child_environment();

    controller_options opts_;
    std::string root_, install_dir_, trace_path_, fake_log_path_, fake_dir_;
    std::map<std::string, std::optional<std::string>> env_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};
