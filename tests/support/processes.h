// Processes of the machine that carry a given environment entry: how a test finds what is
// left of the children it caused (their CAR_FAKE_DIR is the test's own directory), wherever
// they were reparented. Zombies do not count.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <string>

#include "tests/harness/harness_files.h"
#include "tests/harness/harness_poll.h"

// (Plain reads: a stream's buffer throws when a process ends while its /proc files are read.)
inline bool process_alive(const std::string &pid) {
    std::string line = harness_read_file("/proc/" + pid + "/stat");
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// With command_part: only those whose command line holds it.
inline int processes_with_env(const std::string &entry, const std::string &command_part = "") {
    int n = 0;
    DIR *d = opendir("/proc");
    if (!d) return -1;
    while (struct dirent *e = readdir(d)) {
        std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string env = harness_read_file("/proc/" + pid + "/environ");
        size_t at = 0;
        bool found = false;
        while (!found && at < env.size()) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            found = env.compare(at, end - at, entry) == 0;
            at = end + 1;
        }
        if (found && !command_part.empty())
            found = harness_read_file("/proc/" + pid + "/cmdline").find(command_part) != std::string::npos;
        if (found && process_alive(pid)) n++;
    }
    closedir(d);
    return n;
}

// Polls (every 10 ms, up to 10 s) until no such process is left; true if none is.
inline bool processes_with_env_gone(const std::string &entry) {
    return harness_wait_until([&] { return processes_with_env(entry) == 0; }, 10000, 10);
}
