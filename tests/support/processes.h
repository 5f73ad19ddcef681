// Processes of the machine that carry a given environment entry: how a test finds what is
// left of the children it caused (their CAR_FAKE_DIR is the test's own directory), wherever
// they were reparented. Zombies do not count.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/harness/harness_poll.h"

inline bool process_alive(const std::string &pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

inline int processes_with_env(const std::string &entry) {
    int n = 0;
    DIR *d = opendir("/proc");
    if (!d) return -1;
    while (struct dirent *e = readdir(d)) {
        std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = 0;
        bool found = false;
        while (!found && at < env.size()) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            found = env.compare(at, end - at, entry) == 0;
            at = end + 1;
        }
        if (found && process_alive(pid)) n++;
    }
    closedir(d);
    return n;
}

// Polls (every 10 ms, up to 10 s) until no such process is left; true if none is.
inline bool processes_with_env_gone(const std::string &entry) {
    return harness_wait_until([&] { return processes_with_env(entry) == 0; }, 10000, 10);
}
