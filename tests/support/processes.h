// Processes of the machine that carry a given environment entry: how a test finds what is
// left of the children it caused (their CAR_FAKE_DIR is the test's own directory), wherever
// they were reparented. Zombies do not count.
#pragma once

#include <string>
#include <vector>

#include "tests/harness/harness_poll.h"
#include "tests/harness/harness_process.h"

// With command_part: only those whose command line holds it. -1 when /proc cannot be read.
inline int processes_with_env(const std::string &entry, const std::string &command_part = "") {
    std::vector<pid_t> pids;
    return harness_processes_with_env(entry, &pids, command_part) ? (int)pids.size() : -1;
}

// Polls (every 10 ms, up to 10 s) until no such process is left; true if none is.
inline bool processes_with_env_gone(const std::string &entry) {
    return harness_wait_until([&] { return processes_with_env(entry) == 0; }, 10000, 10);
}
