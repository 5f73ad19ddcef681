// Child processes: fixed command lines through /bin/sh, outside data through argument vectors.
// Every child is waited for by its own pid, so no wait disturbs another, and within its job's
// time limit.
#include "modules/runtime/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "modules/logger/mylog.h"
#include "modules/runtime/sys.h"
#include "modules/settings/settings.h"

extern char **environ;

namespace {

#ifdef CAR_BOARD
constexpr bool k_sim = false;
#else
constexpr bool k_sim = true;
#endif

constexpr int k_slice_max_ms = 100;
// Input handed to a child through a pipe fits the pipe's buffer whole (POSIX guarantees this
// much to be written at once).
constexpr size_t k_input_max = 4096;

// Variables a child takes over from us: the locale, the user's names, the terminal, the time
// zone, and where the sound server is (pactl). Everything else of ours (the settings, among them
// the broker password) stays here.
const char *const k_passed[] = {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES",     "HOME",
                                "USER", "LOGNAME",  "TERM",   "TZ",       "XDG_RUNTIME_DIR", "PULSE_SERVER"};
// The fakes of the simulated board record and answer through these.
const char k_fake_prefix[] = "CAR_FAKE_";

const char *own_value(const char *name) {
    size_t n = strlen(name);
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
    return nullptr;
}

// The environment a child gets, built before the child exists.
struct child_env {
    std::vector<std::string> store;
    std::vector<char *> ptrs;
    explicit child_env(const proc_job &job) {
        const char *path = own_value("PATH");
        store.push_back("PATH=" +
                        (k_sim ? settings().sim_bin_dirs : std::string(path ? path : "/usr/bin:/bin")));
        for (const char *name : k_passed)
            if (const char *value = own_value(name)) store.push_back(std::string(name) + "=" + value);
        if (job.x_display) {
            if (const char *display = own_value("DISPLAY"))
                store.push_back(std::string("DISPLAY=") + display);
            store.push_back("XAUTHORITY=" + settings().xauthority);
        }
        if (k_sim)
            for (char **e = environ; e && *e; e++)
                if (strncmp(*e, k_fake_prefix, sizeof k_fake_prefix - 1) == 0) store.emplace_back(*e);
        for (std::string &s : store) ptrs.push_back(&s[0]);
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

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    sys().nanosleep(&ts, nullptr);
}

// A started child, its output pipe, and what it may take.
struct child {
    pid_t pid;
    int out_fd; // -1 when the output is not kept
    std::string *output;
    size_t max_output;
    int limit_ms;
    const char *name;
};

// Keeps at most max bytes of what was read (the rest is drained and dropped).
void keep(const child &c, const char *buf, ssize_t n) {
    if (c.output && c.output->size() < c.max_output)
        c.output->append(buf, std::min((size_t)n, c.max_output - c.output->size()));
}

// Reaps the child if it has ended. 1 with *status set, 0 while it runs.
int reaped(pid_t pid, int *status) {
    pid_t w = waitpid(pid, status, WNOHANG);
    if (w == pid) return 1;
    if (w < 0 && errno != EINTR) {
        *status = -1;
        return 1;
    }
    return 0;
}

// Ends the child and what it started: SIGTERM to its group, SIGKILL after the grace.
void end_child(pid_t pid) {
    kill(-pid, SIGTERM);
    int status;
    int64_t until = sys_monotonic_ms() + PROC_GRACE_MS;
    for (int slice = 1; !reaped(pid, &status); slice = std::min(slice * 2, k_slice_max_ms)) {
        if (sys_monotonic_ms() >= until) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        sleep_ms(slice);
    }
    // The child is gone; whatever it started and left in its group goes with it.
    kill(-pid, SIGKILL);
}

// Reads the output to its end and waits for the child, within its limit. The raw wait status,
// or -1 when the limit ended it.
int wait_child(const child &c) {
    const bool limited = c.limit_ms > 0;
    const int64_t deadline = limited ? sys_monotonic_ms() + c.limit_ms : 0;
    bool reading = c.out_fd >= 0;
    bool ended = false;
    int status = -1;
    char buf[4096];
    for (int slice = 1;; slice = std::min(slice * 2, k_slice_max_ms)) {
        bool idle = true;
        if (reading) {
            struct pollfd p = {c.out_fd, POLLIN, 0};
            int r = poll(&p, 1, limited ? slice : -1);
            idle = false;
            if (r < 0 && errno != EINTR) {
                reading = false;
            } else if (r > 0) {
                ssize_t n = read(c.out_fd, buf, sizeof buf);
                if (n > 0) keep(c, buf, n);
                else if (n == 0 || (errno != EINTR && errno != EAGAIN)) reading = false;
            }
        }
        if (!ended) {
            if (!reading && !limited) {
                while (waitpid(c.pid, &status, 0) < 0) {
                    if (errno != EINTR) {
                        status = -1;
                        break;
                    }
                }
                ended = true;
            } else {
                ended = reaped(c.pid, &status) == 1;
            }
        }
        if (ended && !reading) return status;
        if (limited && sys_monotonic_ms() >= deadline) {
            my_zlog_warn("程序超时，已结束: %s", c.name);
            if (!ended) end_child(c.pid);
            else kill(-c.pid, SIGKILL); // only what it left behind still holds the output
            return -1;
        }
        if (idle) sleep_ms(slice);
    }
}

// Starts path with argv and waits for it; name is what the log calls it.
int spawn_and_wait(const char *name, const std::string &path, const std::vector<std::string> &argv,
                   const proc_job &job, std::string *output, bool with_stderr, size_t max_output,
                   const std::string *input = nullptr) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    child_env env(job);
    if (output) output->clear();

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    sys_fd rd, wr;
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
    // The input, when there is one, waits whole in a pipe before the child starts: a pipe is
    // read only through its descriptors, so what it carries (a password) is seen by no other
    // process, unlike the arguments.
    sys_fd in_rd;
    if (input) {
        int p[2];
        if (input->size() > k_input_max || pipe2(p, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&fa);
            return -1;
        }
        in_rd.fd = p[0];
        sys_fd in_wr;
        in_wr.fd = p[1];
        if (write(in_wr.fd, input->data(), input->size()) != (ssize_t)input->size()) {
            posix_spawn_file_actions_destroy(&fa);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&fa, in_rd.fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    // Nothing of ours beyond the standard three: not the broker's socket, not the MQTT
    // library's socket pair, not the log, whether or not they were opened close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // A child starts with no blocked signals and default actions, whatever this process set,
    // and leads a process group of its own.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid;
    int rc = sys().spawn(&pid, path.c_str(), &fa, &attr, args.data(), env.ptrs.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        my_zlog_warn("无法启动程序 %s: %s", path.c_str(), strerror(rc));
        return -1;
    }
    wr.close_now();
    in_rd.close_now();
    if (output) fcntl(rd.fd, F_SETFL, O_NONBLOCK);
    return wait_child({pid, rd.fd, output, max_output, job.limit_ms, name});
}

} // namespace

int proc_shell(const char *command, const proc_job &job) { return proc_shell_output(command, job, nullptr); }

int proc_shell_output(const char *command, const proc_job &job, std::string *output, size_t max_output) {
    return spawn_and_wait(command, "/bin/sh", {"sh", "-c", command}, job, output, false, max_output);
}

int proc_run(const std::vector<std::string> &argv, const proc_job &job, std::string *output, bool with_stderr,
             size_t max_output) {
    return proc_run_input(argv, job, nullptr, output, with_stderr, max_output);
}

int proc_run_input(const std::vector<std::string> &argv, const proc_job &job, const std::string *input,
                   std::string *output, bool with_stderr, size_t max_output) {
    if (argv.empty()) return -1;
    std::string path = find_program(argv[0]);
    if (path.empty()) {
        my_zlog_warn("程序未找到: %s", argv[0].c_str());
        if (output) output->clear();
        return -1;
    }
    return spawn_and_wait(argv[0].c_str(), path, argv, job, output, with_stderr, max_output, input);
}

int proc_reboot(void) { return proc_shell("sudo reboot", {30000, false}); }

int proc_exit_code(int status) {
    if (status < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
