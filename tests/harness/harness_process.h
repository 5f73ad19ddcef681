// Child processes and loopback sockets for tests, benchmarks and the harness program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Looks a program up on PATH, then in the system directories (root's PATH may lack sbin); its
// path, or empty when there is none. A name with a slash is taken as it is.
std::string harness_find_program(const std::string &name);
// Runs a program (looked up as above) with args, its output appended to log_path; returns its
// exit code, or -1 when it could not run, a signal ended it or its code was above 127.
int harness_run_program(const std::string &program, const std::vector<std::string> &args,
                        const std::string &log_path);
// A free TCP port on the loopback interface (bound and released), or 0.
int harness_free_port(void);
// A TCP socket listening on a free loopback port (close-on-exec, the given backlog): its
// descriptor, the port in *port; -1 when that failed.
int harness_listen_loopback(int backlog, int *port);
// True when something accepts TCP connections on host:port.
bool harness_can_connect(const std::string &host, int port);
// bytes random bytes from /dev/urandom as lower-case hex; empty when that cannot be read.
std::string harness_random_hex(size_t bytes);
// The live processes of the machine (zombies left out) whose environment holds entry
// ("NAME=value"), wherever they were reparented; with command_part, only those whose command line
// holds it. False when /proc cannot be read.
bool harness_processes_with_env(const std::string &entry, std::vector<pid_t> *pids,
                                const std::string &command_part = "");
// Kills (SIGKILL) every process whose environment holds entry, again until none is left or
// limit_ms has passed (one may be forking when it is killed); true when none is left.
bool harness_end_processes_with_env(const std::string &entry, int limit_ms);

struct harness_spawn_options {
    std::string program;                           // a path, or a name looked up as harness_find_program does
    std::vector<std::string> args;                 // after argv[0]
    const std::vector<std::string> *env = nullptr; // NAME=VALUE entries; null: this process's own
    int stdin_fd = -1;                             // the child's standard input; -1: /dev/null
    int stdout_fd = -1;                            // the child's standard output; -1: stdout_path
    std::string stdout_path;                       // empty: /dev/null
    std::string stderr_path;                       // empty: same as standard output
    bool append = false;                           // append to the output files instead of truncating them
    std::string chdir;                             // working directory of the child; empty: this one's
    bool own_group = false;                        // its own process group, ended with it
};

// One child process: started once, ended (and reaped) at the latest when the holder goes.
class harness_child {
  public:
    harness_child() = default;
    ~harness_child(); // ends it (see stop) when still running
    harness_child(const harness_child &) = delete;
    harness_child &operator=(const harness_child &) = delete;

    // Starts it; false (with error()) when it could not start or one already runs.
    bool spawn(const harness_spawn_options &opts);
    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // True while the process has not ended (looks without reaping it).
    bool running() const;
    // Waits for the end. Returns the exit code (0-255), 128 + the signal number when a signal
    // ended it, or -1 when it is still running after timeout_ms (or never started); a negative
    // timeout_ms waits as long as it takes. With its own group, what is left in the group is
    // killed once it has ended.
    int wait_exit(int timeout_ms);
    // SIGTERM, then SIGKILL (the whole group with own_group) after timeout_ms; returns as
    // wait_exit.
    int stop(int timeout_ms = 5000);
    // Sends sig to the process; false when it is not running.
    bool signal(int sig) const;
    // SIGKILL to the process (its group with own_group), without waiting.
    void kill_now() const;
    const std::string &error() const { return error_; }

  private:
    pid_t pid_ = -1;
    bool group_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::string error_;
};
