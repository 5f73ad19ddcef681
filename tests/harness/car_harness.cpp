// car-harness: the test harness's broker and controller for scripts (the demo, the benchmarks,
// the protocol-document checks, the browser console). Each runs in the foreground, prints
// key=value lines and "ready" on standard output, and ends what it started - and exits 0 - on
// SIGTERM, SIGINT, SIGHUP or when its standard input closes.
//   car-harness broker [--dir DIR] [--user U] [--password P] [--websockets] [--http-dir DIR] [--tls]
//                      [--no-tcp-nodelay] [--restart] [--port N] [--ws-port N]
//   car-harness controller --id ID --broker-host H --broker-port N [--user U] [--password P]
//                          [--password-file FILE] [--dir DIR] [--time-scale S] [--env NAME=VALUE]...
//                          [--sensors FILE] [--binary PATH] [--stop-wait SECONDS]
//   car-harness models      prints web/console/models.js, the model table's facts, and exits
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/harness/harness_broker.h"
#include "tests/harness/harness_controller.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_models.h"
#include "tests/harness/harness_poll.h"

#ifndef CAR_FAKES_DIR
#define CAR_FAKES_DIR ""
#endif

namespace {

const char usage_text[] =
    "usage: car-harness broker [--dir DIR] [--user U] [--password P] [--websockets] [--http-dir DIR] "
    "[--tls]\n"
    "                          [--no-tcp-nodelay] [--restart] [--port N] [--ws-port N]\n"
    "       car-harness controller --id ID --broker-host H --broker-port N [--user U] [--password P]\n"
    "                              [--password-file FILE] [--dir DIR] [--time-scale S]\n"
    "                              [--env NAME=VALUE]... [--sensors FILE] [--binary PATH]\n"
    "                              [--stop-wait SECONDS]\n"
    "       car-harness models\n";

int usage(const std::string &why) {
    fprintf(stderr, "car-harness: %s\n%s", why.c_str(), usage_text);
    return 2;
}

// The command line as options: a table of the names that take a value and those that do not.
struct parsed_args {
    std::map<std::string, std::string> values;
    std::vector<std::string> envs; // every --env, in order
    std::map<std::string, bool> flags;
    std::string error;
};

parsed_args parse(int argc, char **argv, const std::vector<std::string> &with_value,
                  const std::vector<std::string> &without_value) {
    parsed_args p;
    auto in = [](const std::vector<std::string> &list, const std::string &s) {
        for (const std::string &x : list)
            if (x == s) return true;
        return false;
    };
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (in(without_value, a)) {
            p.flags[a] = true;
        } else if (in(with_value, a)) {
            if (i + 1 >= argc) {
                p.error = a + " needs a value";
                return p;
            }
            if (a == "--env") p.envs.push_back(argv[++i]);
            else p.values[a] = argv[++i];
        } else {
            p.error = "unknown argument: " + a;
            return p;
        }
    }
    return p;
}

std::string value_of(const parsed_args &p, const std::string &name, const std::string &fallback = "") {
    auto it = p.values.find(name);
    return it == p.values.end() ? fallback : it->second;
}

void say(const std::string &key, const std::string &value) { printf("%s=%s\n", key.c_str(), value.c_str()); }

// Waits for the end: a stop signal or standard input at its end (0), or `alive` turning false
// (1, with a message). Wakes at least every 200 ms to look at alive.
int wait_for_end(int sigfd, const std::function<bool()> &alive, const char *what) {
    bool input_open = true;
    for (;;) {
        struct pollfd fds[2] = {{sigfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int n = poll(fds, input_open ? 2 : 1, 200);
        if (n < 0 && errno != EINTR) return 1;
        if (n > 0 && fds[0].revents) return 0;
        if (n > 0 && input_open && fds[1].revents) {
            char buf[256];
            ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return 0;
        }
        if (!alive()) {
            fprintf(stderr, "car-harness: %s ended by itself\n", what);
            return 1;
        }
    }
}

// A port number from text: 0 (none given) or 1 to 65535, digits only.
bool port_of(const std::string &text, int *port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long n = strtol(text.c_str(), nullptr, 10);
    if (n > 65535) return false;
    *port = (int)n;
    return true;
}

// True when a stop signal came or standard input ended within ms.
bool end_within(int sigfd, int ms) {
    struct pollfd fds[2] = {{sigfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int n = poll(fds, 2, ms);
    if (n <= 0) return false;
    if (fds[0].revents) return true;
    char buf[256];
    ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    return got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
}

// Starts a broker that ended by itself again, on its ports and with its accounts, once a second
// until it runs ("restarted=PID" on standard output) or the end is asked for (false).
bool restart_broker(harness_broker &broker, int sigfd) {
    for (int attempt = 1;; attempt++) {
        if (end_within(sigfd, attempt == 1 ? 200 : 1000)) return false;
        if (broker.start()) {
            say("restarted", std::to_string(broker.pid()));
            fflush(stdout);
            return true;
        }
        if (attempt == 1)
            fprintf(stderr, "car-harness: the broker does not start again: %s\n", broker.error().c_str());
    }
}

int run_broker(int argc, char **argv, int sigfd) {
    parsed_args p = parse(argc, argv, {"--dir", "--user", "--password", "--http-dir", "--port", "--ws-port"},
                          {"--websockets", "--tls", "--no-tcp-nodelay", "--restart"});
    if (!p.error.empty()) return usage(p.error);
    harness_broker_options o;
    o.dir = value_of(p, "--dir");
    o.user = value_of(p, "--user", o.user);
    o.password = value_of(p, "--password");
    if (o.password.empty()) o.password = harness_random_hex(16);
    if (o.user.empty() || o.password.empty()) return usage("no user or password");
    o.websockets = p.flags["--websockets"];
    o.tls = p.flags["--tls"];
    o.http_dir = value_of(p, "--http-dir");
    if (!port_of(value_of(p, "--port", "0"), &o.port) || !port_of(value_of(p, "--ws-port", "0"), &o.ws_port))
        return usage("a port is a number from 1 to 65535");
    if (o.ws_port && !o.websockets) return usage("--ws-port needs --websockets");
    // Only to measure what mosquitto's own default costs the clients.
    o.tcp_nodelay = !p.flags["--no-tcp-nodelay"];
    if (!o.http_dir.empty() && !o.websockets) return usage("--http-dir needs --websockets");
    harness_broker broker(o);
    if (!broker.start()) {
        fprintf(stderr, "car-harness: %s\n", broker.error().c_str());
        return 1;
    }
    say("host", broker.host());
    say("port", std::to_string(broker.port()));
    if (o.websockets) say("ws_port", std::to_string(broker.ws_port()));
    if (o.tls) say("tls_port", std::to_string(broker.tls_port()));
    say("user", broker.user());
    say("password", broker.password());
    say("dir", broker.dir());
    if (o.tls) say("cafile", broker.cafile());
    say("pid", std::to_string(broker.pid()));
    printf("ready\n");
    fflush(stdout);
    int rc;
    while ((rc = wait_for_end(
                sigfd, [&] { return broker.running(); }, "the broker")) != 0 &&
           p.flags["--restart"] && !broker.running()) {
        if (!restart_broker(broker, sigfd)) {
            rc = 0;
            break;
        }
    }
    broker.stop();
    return rc;
}

// build/car-controller next to this program.
std::string default_controller() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string path(self, (size_t)n);
    return path.substr(0, path.rfind('/') + 1) + "car-controller";
}

// The controller starts each program in a process group of its own, so a program still running
// when the controller ends outlives it and its group. As the subreaper this program inherits
// those, and ends and reaps them before its clean-up removes the folders they write into.
void end_orphans() {
    int64_t end = harness_now_ms() + 10000;
    for (;;) {
        bool any = false;
        DIR *d = opendir("/proc");
        if (d) {
            while (struct dirent *e = readdir(d)) {
                pid_t pid = (pid_t)atoi(e->d_name);
                if (pid <= 0) continue;
                std::string stat = harness_read_file("/proc/" + std::string(e->d_name) + "/stat");
                size_t close = stat.rfind(')');
                if (close == std::string::npos) continue;
                char state = 0;
                int ppid = 0;
                if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid())
                    continue;
                any = true;
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
            }
            closedir(d);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!any || harness_now_ms() > end) return;
        usleep(10000);
    }
}

// Reaps the inherited programs that have ended meanwhile, but not keep (the controller, which its
// owner reaps).
void reap_orphans(pid_t keep) {
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
            info.si_pid == keep)
            return;
        waitpid(info.si_pid, nullptr, 0);
    }
}

int run_controller(int argc, char **argv, int sigfd) {
    parsed_args p =
        parse(argc, argv,
              {"--id", "--broker-host", "--broker-port", "--user", "--password", "--password-file", "--dir",
               "--time-scale", "--env", "--sensors", "--binary", "--stop-wait"},
              {});
    if (!p.error.empty()) return usage(p.error);
    std::string id = value_of(p, "--id"), host = value_of(p, "--broker-host"),
                port = value_of(p, "--broker-port");
    if (id.empty() || host.empty() || port.empty())
        return usage("--id, --broker-host and --broker-port are needed");
    if (port.find_first_not_of("0123456789") != std::string::npos) return usage("not a port: " + port);
    // How long the controller may take to end after SIGTERM before it is killed.
    std::string stop_wait = value_of(p, "--stop-wait", "5");
    if (stop_wait.empty() || stop_wait.size() > 6 ||
        stop_wait.find_first_not_of("0123456789") != std::string::npos)
        return usage("not a number of seconds: " + stop_wait);
    std::string password = value_of(p, "--password");
    if (!value_of(p, "--password-file").empty()) {
        std::vector<std::string> lines = harness_read_lines(value_of(p, "--password-file"));
        if (lines.empty()) return usage("cannot read the password file " + value_of(p, "--password-file"));
        password = lines[0];
    }
    harness_controller_options o;
    o.device_id = id + "\n";
    o.time_scale = value_of(p, "--time-scale", o.time_scale);
    o.binary = value_of(p, "--binary", default_controller());
    o.fakes_dir = CAR_FAKES_DIR;
    o.root = value_of(p, "--dir");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    harness_controller ctl(o);
    if (!ctl.ok()) {
        fprintf(stderr, "car-harness: %s\n", ctl.error().c_str());
        return 1;
    }
    ctl.set_env("CAR_BROKER_HOST", host);
    ctl.set_env("CAR_BROKER_PORT", port);
    if (!value_of(p, "--user").empty()) ctl.set_env("CAR_BROKER_USER", value_of(p, "--user"));
    if (!password.empty()) ctl.set_env("CAR_BROKER_PASSWORD", password);
    if (!value_of(p, "--sensors").empty()) ctl.set_env("CAR_SIM_SENSORS", value_of(p, "--sensors"));
    for (const std::string &e : p.envs) {
        size_t eq = e.find('=');
        if (eq == std::string::npos || eq == 0) return usage("--env wants NAME=VALUE, not " + e);
        ctl.set_env(e.substr(0, eq), e.substr(eq + 1));
    }
    if (!ctl.start()) {
        fprintf(stderr, "car-harness: %s\n", ctl.error().c_str());
        return 1;
    }
    // Running: it has started its log (or, at the latest, 30 s have passed while it runs).
    harness_wait_until([&] { return !ctl.running() || !ctl.log_lines().empty(); }, 30000);
    if (!ctl.running()) {
        fprintf(stderr, "car-harness: the controller ended at once (exit %d):\n%s", ctl.wait_exit(1000),
                ctl.stderr_text().c_str());
        return 1;
    }
    say("install", ctl.install_dir());
    say("trace", ctl.trace_path());
    say("log", ctl.log_path());
    say("fake_log", ctl.fake_log_path());
    say("fake_dir", ctl.fake_dir());
    say("pid", std::to_string(ctl.pid()));
    printf("ready\n");
    fflush(stdout);
    int rc = wait_for_end(
        sigfd,
        [&] {
            reap_orphans(ctl.pid());
            return ctl.running();
        },
        "the controller");
    ctl.stop(atoi(stop_wait.c_str()) * 1000);
    end_orphans();
    return rc;
}

// Nothing this program starts inherits a descriptor its caller left open (a script's other pipes
// would keep those open as long as the controller or broker runs).
void close_inherited_on_exec() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return;
    int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (fd > 2 && fd != own) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    closedir(d);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage("what to start: broker or controller (or models)");
    std::string what = argv[1];
    if (what == "-h" || what == "--help") {
        fputs(usage_text, stdout);
        return 0;
    }
    if (what == "models") {
        if (argc != 2) return usage("models takes no arguments");
        fputs(harness_models_js().c_str(), stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    close_inherited_on_exec();
    // Stop signals arrive as readable data; the children get a fresh signal state.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sigfd = signalfd(-1, &stops, SFD_CLOEXEC);
    if (sigfd < 0) {
        perror("car-harness: signalfd");
        return 1;
    }
    int rc;
    if (what == "broker") rc = run_broker(argc, argv, sigfd);
    else if (what == "controller") rc = run_controller(argc, argv, sigfd);
    else rc = usage("unknown command: " + what);
    close(sigfd);
    return rc;
}
