// Running external programs: fixed command lines through /bin/sh, commands carrying outside
// data as argument vectors without a shell. A simulated-board build finds programs only in
// CAR_SIM_BIN_DIRS; a board build uses the system PATH.
//
// A child gets a small environment of its own (PATH, the locale, the user's names, the X
// display when its job needs it; never a setting of ours such as the broker password), no
// descriptor of ours but standard input (from /dev/null, or the input given), output and
// error, and runs in a process group of its own so that it can be ended with everything it
// started.
#pragma once

#include <string>
#include <vector>

// What a child's job allows.
struct proc_job {
    // Milliseconds it may run; then it is sent SIGTERM, and SIGKILL when it is still there
    // after PROC_GRACE_MS. 0: no limit (only for a child meant to run until it is closed).
    int limit_ms;
    // It talks to the desktop's X server: it gets DISPLAY and the desktop user's XAUTHORITY.
    bool x_display;
};

constexpr int PROC_GRACE_MS = 2000;

// Runs a fixed command line through /bin/sh and waits. Returns the raw wait status (as waitpid
// gives it), or -1 when the child could not be started or was ended at its time limit.
int proc_shell(const char *command, const proc_job &job);
// As proc_shell, and keeps what the command wrote on standard output (at most max_output bytes).
int proc_shell_output(const char *command, const proc_job &job, std::string *output,
                      size_t max_output = 65536);

// Runs argv[0] with these arguments, no shell, and waits. argv[0] is looked up in the search
// directories. Returns the raw wait status, or -1 when the program is not found, cannot start or
// was ended at its time limit. When output is not null, standard output (and standard error when
// with_stderr) is kept.
int proc_run(const std::vector<std::string> &argv, const proc_job &job, std::string *output = nullptr,
             bool with_stderr = false, size_t max_output = 65536);

// As proc_run, with input (at most 4096 bytes) on the child's standard input instead of
// /dev/null: how a secret reaches a child without appearing in its arguments, which every local
// user can read in /proc.
int proc_run_input(const std::vector<std::string> &argv, const proc_job &job, const std::string *input,
                   std::string *output = nullptr, bool with_stderr = false, size_t max_output = 65536);

// Asks the system to reboot ("sudo reboot", which returns while the system shuts down, so it
// gets 30 s). The raw wait status, or -1.
int proc_reboot(void);

// Exit code of a raw wait status: the code for a normal exit, -1 otherwise.
int proc_exit_code(int status);
