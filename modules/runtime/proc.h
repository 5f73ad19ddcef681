// Running external programs: fixed command lines through /bin/sh, commands carrying outside
// data as argument vectors without a shell. A simulated-board build finds programs only in
// CAR_SIM_BIN_DIRS; a board build uses the system PATH.
#pragma once

#include <string>
#include <vector>

// Runs a fixed command line through /bin/sh and waits. Returns the raw wait status
// (as waitpid gives it), or -1 when the child could not be started.
int proc_shell(const char *command);
// As proc_shell, and keeps what the command wrote on standard output (at most max_output bytes).
int proc_shell_output(const char *command, std::string *output, size_t max_output = 65536);
// Starts a fixed command line through /bin/sh without waiting; the child is reaped in the
// background. Returns 0, or -1 when it could not be started.
int proc_shell_detached(const char *command);

// Runs argv[0] with these arguments, no shell, and waits. argv[0] is looked up in the search
// directories. Returns the raw wait status, or -1 when the program is not found or cannot start.
// When output is not null, standard output (and standard error when with_stderr) is kept.
int proc_run(const std::vector<std::string> &argv, std::string *output = nullptr,
             bool with_stderr = false, size_t max_output = 65536);

// Exit code of a raw wait status: the code for a normal exit, -1 otherwise.
int proc_exit_code(int status);
