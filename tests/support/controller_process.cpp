// A car-controller process for integration tests (see controller_process.h).
#include "tests/support/controller_process.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/test_files.h"

extern char **environ;

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

void remove_tree(const std::string &path) {
    if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string prefix = path.substr(0, i);
            if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

bool is_dropped_variable(const std::string &name) {
    static const char *const proxies[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy"};
    if (name.compare(0, 4, "CAR_") == 0) return true;
    for (const char *p : proxies)
        if (strcasecmp(name.c_str(), p) == 0) return true;
    return false;
}

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool any_line_contains(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

std::vector<std::string> lines_with(const std::vector<std::string> &lines, const std::string &text) {
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

} // namespace

controller_process::controller_process(const controller_options &opts) : opts_(opts) {
    char tmpl[] = "/tmp/car-ctl-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    root_ = tmpl;
    install_dir_ = root_ + "/install";
    trace_path_ = root_ + "/trace";
    fake_log_path_ = root_ + "/fake.log";
    fake_dir_ = root_ + "/fake";
    if (!make_dirs(install_dir_) || !make_dirs(fake_dir_) || !make_dirs(root_ + "/nm"))
        ADD_FAILURE() << "cannot create the test directories in " << root_;
    if (opts_.device_id && !write_install_file("Deviceld.txt", *opts_.device_id))
        ADD_FAILURE() << "cannot write the ID file";
}

controller_process::~controller_process() {
    if (pid_ > 0 && !reaped_) {
        kill_group();
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (getenv("CAR_KEEP_TEST_DIRS") == nullptr) remove_tree(root_);
}

bool controller_process::write_install_file(const std::string &name, const std::string &content) {
    std::string path = install_path(name);
    size_t slash = path.rfind('/');
    if (!make_dirs(path.substr(0, slash))) return false;
    std::string tmp = path + ".tmp-write";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.good()) return false;
    }
    // Appears whole: the controller never sees a half-written file.
    return rename(tmp.c_str(), path.c_str()) == 0;
}

std::vector<std::string> controller_process::child_environment() {
    std::map<std::string, std::string> env;
    for (char **e = environ; e && *e; e++) {
        const char *eq = strchr(*e, '=');
        if (!eq) continue;
        std::string name(*e, eq - *e);
        if (!is_dropped_variable(name)) env[name] = eq + 1;
    }
    std::string fakes = opts_.fakes_dir;
    if (fakes.empty() && getenv("CAR_SIM_BIN_DIRS")) fakes = getenv("CAR_SIM_BIN_DIRS");
    env["CAR_INSTALL_DIR"] = install_dir_;
    env["CAR_SIM_TRACE"] = trace_path_;
    env["CAR_TEST_TIME_SCALE"] = opts_.time_scale;
    env["CAR_SIM_BIN_DIRS"] = fakes;
    env["CAR_FAKE_LOG"] = fake_log_path_;
    env["CAR_FAKE_DIR"] = fake_dir_;
    env["CAR_BROKER_HOST"] = "127.0.0.1";
    env["CAR_BROKER_PORT"] = "9"; // discard port: nothing listens there on a test machine
    env["CAR_NM_CONNECTIONS_DIR"] = root_ + "/nm/";
    env["CAR_XAUTHORITY"] = root_ + "/Xauthority";
    env["CAR_THERMAL_FILE"] = root_ + "/thermal";
    { std::ofstream(root_ + "/thermal") << "45000\n"; }
    for (const auto &kv : env_) {
        if (kv.second)
            env[kv.first] = *kv.second;
        else
            env.erase(kv.first);
    }
    std::vector<std::string> env_store;
    for (const auto &kv : env)
        env_store.push_back(kv.first + "=" + kv.second);
    return env_store;
}

bool controller_process::start() {
    if (pid_ > 0) {
        ADD_FAILURE() << "controller already started";
        return false;
    }
    if (opts_.binary.empty()) {
        ADD_FAILURE() << "no controller binary: CAR_CONTROLLER_PATH is not defined for this test";
        return false;
    }
    std::vector<std::string> env_store = child_environment();
    std::vector<char *> envp;
    for (std::string &s : env_store)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string arg0 = opts_.binary;
    char *argv[] = {&arg0[0], nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    std::string out_path = root_ + "/stdout", err_path = root_ + "/stderr";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, root_.c_str());
    // Its own process group, so that everything it starts can be ended with it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int rc = posix_spawn(&pid, opts_.binary.c_str(), &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << opts_.binary << ": " << strerror(rc);
        return false;
    }
    pid_ = pid;
    reaped_ = false;
    return true;
}

int controller_process::run_alongside(const std::string &binary, const std::string &output_path) {
    std::vector<std::string> env_store = child_environment();
    std::vector<char *> envp;
    for (std::string &s : env_store)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string arg0 = binary;
    char *argv[] = {&arg0[0], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, root_.c_str());
    pid_t pid;
    int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << binary << ": " << strerror(rc);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

bool controller_process::running() {
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // Look without reaping, so the group can still be killed by its leader's pid.
    if (waitid(P_PID, (id_t)pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != pid_;
}

void controller_process::kill_group() {
    if (pid_ > 0 && !reaped_) kill(-pid_, SIGKILL);
}

bool controller_process::wait_until(const std::function<bool()> &cond, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        if (cond()) return true;
        if (now_ms() >= end) return false;
        sleep_ms(20);
    }
}

bool controller_process::wait_for_log(const std::string &text, int timeout_ms) {
    return wait_until([&] { return any_line_contains(log_lines(), text); }, timeout_ms);
}

bool controller_process::wait_for_trace(const std::string &text, int timeout_ms) {
    return wait_until([&] { return any_line_contains(trace_lines(), text); }, timeout_ms);
}

bool controller_process::wait_for_output(const std::string &text, int timeout_ms) {
    return wait_until(
        [&] {
            return stdout_text().find(text) != std::string::npos ||
                   stderr_text().find(text) != std::string::npos;
        },
        timeout_ms);
}

bool controller_process::wait_for_fake_call(const std::string &program, size_t count, int timeout_ms) {
    return wait_until([&] { return fake_calls(program).size() >= count; }, timeout_ms);
}

std::vector<std::string> controller_process::log_lines_with(const std::string &text) const {
    return lines_with(log_lines(), text);
}

std::vector<std::string> controller_process::trace_lines_with(const std::string &text) const {
    return lines_with(trace_lines(), text);
}

bool controller_process::send_signal(int sig) {
    if (!running()) return false;
    return kill(pid_, sig) == 0;
}

int controller_process::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
        if (!wait_until([&] { return !running(); }, timeout_ms)) return -1;
        kill_group();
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

int controller_process::stop(int timeout_ms) {
    if (pid_ <= 0) return -1;
    send_signal(SIGTERM);
    int code = wait_exit(timeout_ms);
    if (code >= 0) return code;
    kill_group();
    return wait_exit(10000);
}

std::vector<std::string> controller_process::read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string controller_process::read_text(const std::string &path) { return test_read_file(path); }
