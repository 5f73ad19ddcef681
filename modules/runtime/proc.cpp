// Child processes: fixed command lines through /bin/sh, outside data through argument vectors.
// Every child is waited for by its own pid, so no wait disturbs another; detached children are
// double-forked so that none is left a zombie.
#include "modules/runtime/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "modules/settings/settings.h"
#include "modules/logger/mylog.h"

extern char **environ;

namespace {

#ifdef CAR_BOARD
constexpr bool k_sim = false;
#else
constexpr bool k_sim = true;
#endif

// The environment a child gets: ours, with PATH pinned to the fakes on the simulated board.
struct child_env {
    std::vector<std::string> store;
    std::vector<char *> ptrs;
    child_env() {
        for (char **e = environ; e && *e; e++) {
            if (k_sim && strncmp(*e, "PATH=", 5) == 0) continue;
            store.emplace_back(*e);
        }
        if (k_sim) store.push_back("PATH=" + settings().sim_bin_dirs);
        for (std::string &s : store)
            ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
};

// Finds a program: by its path when it has a slash, else in the simulated board's directories
// (or the system PATH on the board). Empty when not found.
std::string find_program(const std::string &name) {
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    std::string dirs = k_sim ? settings().sim_bin_dirs : (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string path = dir + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
                return path;
        }
        start = end + 1;
    }
    return "";
}

struct fd_holder {
    int fd = -1;
    ~fd_holder() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Reads the pipe to its end, keeping at most max bytes (the rest is drained and dropped).
void read_all(int fd, std::string *out, size_t max) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out && out->size() < max) out->append(buf, std::min((size_t)n, max - out->size()));
    }
}

int spawn_and_wait(const std::string &path, const std::vector<std::string> &argv, std::string *output,
                   bool with_stderr, size_t max_output) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    child_env env;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    fd_holder rd, wr;
    if (output) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&fa);
            return -1;
        }
        rd.fd = p[0];
        wr.fd = p[1];
        posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
        if (with_stderr) posix_spawn_file_actions_adddup2(&fa, wr.fd, 2);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // A child starts with no blocked signals and default actions, whatever this process set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), env.ptrs.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        my_zlog_warn("无法启动程序 %s: %s", path.c_str(), strerror(rc));
        return -1;
    }
    wr.reset();
    if (output) {
        output->clear();
        read_all(rd.fd, output, max_output);
    }
    return wait_child(pid);
}

} // namespace

int proc_shell(const char *command) { return proc_shell_output(command, nullptr); }

int proc_shell_output(const char *command, std::string *output, size_t max_output) {
    return spawn_and_wait("/bin/sh", {"sh", "-c", command}, output, false, max_output);
}

int proc_run(const std::vector<std::string> &argv, std::string *output, bool with_stderr, size_t max_output) {
    if (argv.empty()) return -1;
    std::string path = find_program(argv[0]);
    if (path.empty()) {
        my_zlog_warn("程序未找到: %s", argv[0].c_str());
        if (output) output->clear();
        return -1;
    }
    return spawn_and_wait(path, argv, output, with_stderr, max_output);
}

int proc_shell_detached(const char *command) {
    child_env env;
    const char *args[] = {"sh", "-c", command, nullptr};
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Only async-signal-safe calls from here on: we are a copy of a threaded process.
        pid_t grandchild = fork();
        if (grandchild == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl;
            memset(&dfl, 0, sizeof dfl);
            dfl.sa_handler = SIG_DFL;
            for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
                sigaction(sig, &dfl, nullptr);
            int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null_fd >= 0) dup2(null_fd, 0);
            execve("/bin/sh", const_cast<char *const *>(args), env.ptrs.data());
            _exit(127);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    int status = wait_child(pid);
    return (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
}

int proc_exit_code(int status) {
    if (status < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
