// A car-controller process on the simulated board (see harness_controller.h).
#include "tests/harness/harness_controller.h"

#include <sched.h>
#include <strings.h>
#include <sys/mount.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/harness/harness_files.h"
#include "tests/harness/harness_netbed.h"
#include "tests/harness/harness_poll.h"

extern char **environ;

namespace {

bool is_dropped_variable(const std::string &name) {
    static const char *const proxies[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy"};
    if (name.compare(0, 4, "CAR_") == 0) return true;
    for (const char *p : proxies)
        if (strcasecmp(name.c_str(), p) == 0) return true;
    return false;
}

} // namespace

harness_controller::harness_controller(const harness_controller_options &opts) : opts_(opts) {
    if (opts_.root.empty()) scratch_.reset(new harness_scratch_dir("car-ctl"));
    else scratch_.reset(new harness_scratch_dir(harness_scratch_dir::adopt(opts_.root)));
    if (!scratch_->ok()) {
        error_ = "cannot make the controller's directory: " + std::string(strerror(errno));
        return;
    }
    root_ = scratch_->path();
    install_dir_ = root_ + "/install";
    trace_path_ = root_ + "/trace";
    fake_log_path_ = root_ + "/fake.log";
    fake_dir_ = root_ + "/fake";
    if (!harness_make_dirs(install_dir_) || !harness_make_dirs(fake_dir_) ||
        !harness_make_dirs(root_ + "/nm")) {
        error_ = "cannot create the test directories in " + root_;
        return;
    }
    if (opts_.device_id && !write_install_file("Deviceld.txt", *opts_.device_id)) {
        error_ = "cannot write the ID file";
        return;
    }
    ok_ = true;
}

harness_controller::~harness_controller() {
    child_.kill_now();
    child_.wait_exit(-1);
    // The controller starts each program in a process group of its own, so one still running (or
    // just forked) when the controller was killed outlives it and would write into the run's
    // folder while it is removed. They all carry the run's fake log in their environment.
    if (!fake_log_path_.empty()) harness_end_processes_with_env("CAR_FAKE_LOG=" + fake_log_path_, 10000);
}

bool harness_controller::write_install_file(const std::string &name, const std::string &content) {
    // Appears whole: the controller never sees a half-written file.
    return harness_write_file_whole(install_path(name), content);
}

void harness_controller::use_broker(const std::string &host, int port, const std::string &user,
                                    const std::string &password) {
    set_env("CAR_BROKER_HOST", host);
    set_env("CAR_BROKER_PORT", std::to_string(port));
    set_env("CAR_BROKER_USER", user);
    set_env("CAR_BROKER_PASSWORD", password);
}

std::vector<std::string> harness_controller::child_environment() {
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
    env["CAR_RUN_DIR"] = root_ + "/run";
    harness_write_file(root_ + "/thermal", "45000\n");
    for (const auto &kv : env_) {
        if (kv.second) env[kv.first] = *kv.second;
        else env.erase(kv.first);
    }
    std::vector<std::string> env_list;
    for (const auto &kv : env) env_list.push_back(kv.first + "=" + kv.second);
    return env_list;
}

bool harness_controller::start() {
    if (child_.started()) {
        error_ = "controller already started";
        return false;
    }
    if (opts_.binary.empty()) {
        error_ = "no controller binary: CAR_CONTROLLER_PATH is not defined for this test";
        return false;
    }
    std::vector<std::string> env_list = child_environment();

    harness_spawn_options o;
    o.program = opts_.binary;
    o.env = &env_list;
    o.stdout_path = root_ + "/stdout";
    o.stderr_path = root_ + "/stderr";
    o.chdir = root_;
    // Its own process group, so that everything it starts can be ended with it.
    o.own_group = true;
    if (opts_.bind_files.empty()) return spawn_in_namespaces(o);
    // The mount namespace is made on a thread of its own, which ends once the child runs: it
    // never touches this thread's view of the files.
    bool started = false;
    std::thread spawner([&] {
        if (unshare(CLONE_NEWNS) != 0) {
            error_ = "cannot make a mount namespace: " + std::string(strerror(errno));
            return;
        }
        // Nothing mounted here reaches the namespace this process came from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = "cannot make the mounts private: " + std::string(strerror(errno));
            return;
        }
        for (const auto &f : opts_.bind_files)
            if (mount(f.first.c_str(), f.second.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                error_ = "cannot lay " + f.first + " over " + f.second + ": " + strerror(errno);
                return;
            }
        started = spawn_in_namespaces(o);
    });
    spawner.join();
    return started;
}

bool harness_controller::spawn_in_namespaces(const harness_spawn_options &o) {
    // A child starts in the namespaces of the thread that spawns it.
    std::unique_ptr<harness_netns_scope> ns;
    if (!opts_.netns_path.empty()) {
        ns.reset(new harness_netns_scope(opts_.netns_path));
        if (!ns->ok()) {
            error_ = "cannot enter " + opts_.netns_path;
            return false;
        }
    }
    if (!child_.spawn(o)) {
        error_ = child_.error();
        return false;
    }
    return true;
}

int harness_controller::run_alongside(const std::string &program, const std::string &output_path) {
    std::vector<std::string> env_list = child_environment();
    harness_spawn_options o;
    o.program = program;
    o.env = &env_list;
    o.stdout_path = output_path;
    o.chdir = root_;
    harness_child child;
    if (!child.spawn(o)) {
        error_ = child.error();
        return -1;
    }
    return child.wait_exit(-1);
}

bool harness_controller::wait_for_log(const std::string &text, int timeout_ms) const {
    return harness_wait_until([&] { return harness_any_line_with(log_lines(), text); }, timeout_ms);
}

bool harness_controller::wait_for_trace(const std::string &text, int timeout_ms) const {
    return harness_wait_until([&] { return harness_any_line_with(trace_lines(), text); }, timeout_ms);
}

bool harness_controller::wait_for_output(const std::string &text, int timeout_ms) const {
    return harness_wait_until(
        [&] {
            return stdout_text().find(text) != std::string::npos ||
                   stderr_text().find(text) != std::string::npos;
        },
        timeout_ms);
}

bool harness_controller::wait_for_fake_call(const std::string &program, size_t count, int timeout_ms) const {
    return harness_wait_until([&] { return fake_calls(program).size() >= count; }, timeout_ms);
}

std::vector<std::string> harness_controller::log_lines() const { return harness_read_lines(log_path()); }
std::vector<std::string> harness_controller::trace_lines() const { return harness_read_lines(trace_path_); }
std::string harness_controller::stdout_text() const { return harness_read_file(root_ + "/stdout"); }
std::string harness_controller::stderr_text() const { return harness_read_file(root_ + "/stderr"); }

std::vector<std::string> harness_controller::log_lines_with(const std::string &text) const {
    return harness_lines_with(log_lines(), text);
}

std::vector<std::string> harness_controller::trace_lines_with(const std::string &text) const {
    return harness_lines_with(trace_lines(), text);
}

std::vector<harness_trace_line> harness_trace_reader::next() {
    std::vector<harness_trace_line> out;
    std::ifstream in(path_);
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break; // a line still being written
        offset_ = (long long)in.tellg();
        std::istringstream ls(line);
        harness_trace_line t;
        ls >> t.t_ns >> t.call;
        int a;
        while (ls >> a) t.args.push_back(a);
        out.push_back(t);
    }
    return out;
}
