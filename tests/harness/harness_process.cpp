// Child processes and loopback sockets (see harness_process.h).
#include "tests/harness/harness_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/harness/harness_files.h"
#include "tests/harness/harness_poll.h"

extern char **environ;

namespace {

// Closes a descriptor when it goes.
struct fd_holder {
    int fd;
    explicit fd_holder(int f) : fd(f) {}
    ~fd_holder() {
        if (fd >= 0) close(fd);
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
};

struct spawn_actions {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    spawn_actions() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~spawn_actions() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    spawn_actions(const spawn_actions &) = delete;
    spawn_actions &operator=(const spawn_actions &) = delete;
};

} // namespace

std::string harness_find_program(const std::string &name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

int harness_run_program(const std::string &program, const std::vector<std::string> &args,
                        const std::string &log_path) {
    harness_child child;
    harness_spawn_options o;
    o.program = program;
    o.args = args;
    o.stdout_path = log_path;
    o.append = true;
    if (!child.spawn(o)) return -1;
    int code = child.wait_exit(-1);
    return code > 127 ? -1 : code;
}

namespace {
// Binds fd to a free loopback port; the port, or 0.
int bind_free_loopback(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, (sockaddr *)&addr, sizeof addr) == 0 && getsockname(fd, (sockaddr *)&addr, &len) == 0)
        return ntohs(addr.sin_port);
    return 0;
}
} // namespace

int harness_free_port(void) {
    fd_holder fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.fd < 0 ? 0 : bind_free_loopback(fd.fd);
}

int harness_listen_loopback(int backlog, int *port) {
    fd_holder fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return -1;
    int bound = bind_free_loopback(fd.fd);
    if (bound == 0 || listen(fd.fd, backlog) != 0) return -1;
    *port = bound;
    int listening = fd.fd;
    fd.fd = -1;
    return listening;
}

bool harness_can_connect(const std::string &host, int port) {
    fd_holder fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
    return connect(fd.fd, (sockaddr *)&addr, sizeof addr) == 0;
}

std::string harness_random_hex(size_t bytes) {
    fd_holder fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return "";
    std::string raw(bytes, '\0');
    if (read(fd.fd, &raw[0], bytes) != (ssize_t)bytes) return "";
    return harness_hex(raw);
}

harness_child::~harness_child() {
    if (pid_ > 0 && !reaped_) stop();
}

bool harness_child::spawn(const harness_spawn_options &opts) {
    if (pid_ > 0) {
        error_ = "already started";
        return false;
    }
    std::string exe = harness_find_program(opts.program);
    if (exe.empty()) {
        error_ = "cannot find " + opts.program;
        return false;
    }
    std::vector<std::string> args;
    args.push_back(exe);
    args.insert(args.end(), opts.args.begin(), opts.args.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env_copy;
    std::vector<char *> envp;
    if (opts.env) {
        env_copy = *opts.env;
        for (std::string &e : env_copy) envp.push_back(&e[0]);
        envp.push_back(nullptr);
    }

    spawn_actions sa;
    int flags = O_WRONLY | O_CREAT | (opts.append ? O_APPEND : O_TRUNC);
    std::string out = opts.stdout_path.empty() ? "/dev/null" : opts.stdout_path;
    if (opts.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&sa.fa, opts.stdin_fd, 0);
    else posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
    if (opts.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&sa.fa, opts.stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&sa.fa, 1, out.c_str(), flags, 0644);
    if (opts.stderr_path.empty()) posix_spawn_file_actions_adddup2(&sa.fa, 1, 2);
    else posix_spawn_file_actions_addopen(&sa.fa, 2, opts.stderr_path.c_str(), flags, 0644);
    if (!opts.chdir.empty()) posix_spawn_file_actions_addchdir_np(&sa.fa, opts.chdir.c_str());
    // Signals as a fresh process has them, whatever this one blocks or ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    if (opts.own_group) {
        posix_spawnattr_setpgroup(&sa.attr, 0);
        spawn_flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&sa.attr, spawn_flags);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &sa.fa, &sa.attr, argv.data(), opts.env ? envp.data() : environ);
    if (rc != 0) {
        error_ = "cannot start " + exe + ": " + strerror(rc);
        return false;
    }
    pid_ = pid;
    group_ = opts.own_group;
    reaped_ = false;
    status_ = 0;
    return true;
}

bool harness_child::running() const {
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // Look without reaping, so the group can still be killed by its leader's pid.
    if (waitid(P_PID, (id_t)pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != pid_;
}

bool harness_child::signal(int sig) const {
    if (!running()) return false;
    return kill(pid_, sig) == 0;
}

void harness_child::kill_now() const {
    if (pid_ <= 0 || reaped_) return;
    kill(group_ ? -pid_ : pid_, SIGKILL);
}

int harness_child::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
        if (timeout_ms >= 0 && !harness_wait_until([&] { return !running(); }, timeout_ms, 10)) return -1;
        if (group_) kill(-pid_, SIGKILL);
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        status_ = st;
        reaped_ = true;
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
}

int harness_child::stop(int timeout_ms) {
    if (pid_ <= 0) return -1;
    signal(SIGTERM);
    int code = wait_exit(timeout_ms);
    if (code >= 0) return code;
    kill_now();
    return wait_exit(10000);
}

namespace {

// (Plain reads: a stream's buffer throws when a process ends while its /proc files are read.)
bool process_alive(const std::string &pid) {
    std::string line = harness_read_file("/proc/" + pid + "/stat");
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

bool environment_holds(const std::string &env, const std::string &entry) {
    size_t at = 0;
    while (at < env.size()) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, end - at, entry) == 0) return true;
        at = end + 1;
    }
    return false;
}

} // namespace

bool harness_processes_with_env(const std::string &entry, std::vector<pid_t> *pids,
                                const std::string &command_part) {
    pids->clear();
    DIR *d = opendir("/proc");
    if (!d) return false;
    while (struct dirent *e = readdir(d)) {
        std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!environment_holds(harness_read_file("/proc/" + pid + "/environ"), entry)) continue;
        if (!command_part.empty() &&
            harness_read_file("/proc/" + pid + "/cmdline").find(command_part) == std::string::npos)
            continue;
        if (process_alive(pid)) pids->push_back((pid_t)atoi(pid.c_str()));
    }
    closedir(d);
    return true;
}

bool harness_end_processes_with_env(const std::string &entry, int limit_ms) {
    int64_t end = harness_now_ms() + limit_ms;
    std::vector<pid_t> pids;
    for (;;) {
        if (!harness_processes_with_env(entry, &pids)) return false;
        // Never this process, should its own environment hold the entry.
        pids.erase(std::remove(pids.begin(), pids.end(), getpid()), pids.end());
        if (pids.empty()) return true;
        if (harness_now_ms() > end) return false;
        for (pid_t pid : pids) kill(pid, SIGKILL);
        usleep(10000);
    }
}
