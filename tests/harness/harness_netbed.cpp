// The network test bed (see harness_netbed.h).
#include "tests/harness/harness_netbed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tests/harness/harness_files.h"
#include "tests/harness/harness_poll.h"

namespace {

// Every bed's namespaces start with this, then the owner's pid and a counter: "carnet-PID-K...".
const char k_prefix[] = "carnet-";
const char k_netns_dir[] = "/run/netns/";

// The namespaces alive in this process, for the signal handler: fixed storage, no allocation.
const int k_max_registered = 128;
struct registered_ns {
    char path[96];
    std::atomic<bool> used{false};
};
registered_ns s_registered[k_max_registered];
std::once_flag s_handlers_once;
std::atomic<int> s_counter{0};

void copy_text(char *to, size_t size, const char *from) {
    size_t i = 0;
    for (; from[i] && i + 1 < size; i++) to[i] = from[i];
    to[i] = '\0';
}

// Beds are made and removed on one thread; the handler only reads.
void register_ns(const std::string &path) {
    for (registered_ns &r : s_registered)
        if (!r.used.load()) {
            copy_text(r.path, sizeof r.path, path.c_str());
            r.used = true;
            return;
        }
}

void unregister_ns(const std::string &path) {
    for (registered_ns &r : s_registered)
        if (r.used.load() && path == r.path) {
            r.used = false;
            r.path[0] = '\0';
        }
}

// Kills every process whose network namespace is the one mounted at path, then removes the
// mount: with its last process gone the kernel removes the namespace and every link, address
// and rule in it. Only system calls, so that the signal handler may use it.
void kill_and_remove(const char *path) {
    struct stat ns;
    if (stat(path, &ns) != 0) return;
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc >= 0) {
        char buf[8192];
        for (;;) {
            long n = syscall(SYS_getdents64, proc, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                struct linux_dirent64 {
                    uint64_t d_ino;
                    int64_t d_off;
                    unsigned short d_reclen;
                    unsigned char d_type;
                    char d_name[1];
                };
                const linux_dirent64 *d = reinterpret_cast<const linux_dirent64 *>(buf + at);
                at += d->d_reclen;
                const char *name = d->d_name;
                pid_t pid = 0;
                bool digits = *name != '\0';
                for (const char *c = name; *c; c++) {
                    if (*c < '0' || *c > '9') digits = false;
                    else pid = pid * 10 + (*c - '0');
                }
                if (!digits || pid == getpid()) continue;
                char p[64] = "/proc/";
                size_t len = strlen(p);
                for (const char *c = name; *c && len + 1 < sizeof p; c++) p[len++] = *c;
                p[len] = '\0';
                strncat(p, "/ns/net", sizeof p - strlen(p) - 1);
                struct stat st;
                if (stat(p, &st) == 0 && st.st_ino == ns.st_ino && st.st_dev == ns.st_dev) kill(pid, SIGKILL);
            }
        }
        close(proc);
    }
    umount2(path, MNT_DETACH);
    unlink(path);
}

void on_fatal_signal(int sig) {
    for (registered_ns &r : s_registered)
        if (r.used.load() && r.path[0]) kill_and_remove(r.path);
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_handlers(void) {
    std::call_once(s_handlers_once, [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = on_fatal_signal;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
    });
}

// Names a bed of a process that is gone left behind (killed by SIGKILL, a time-out): theirs
// only, never another live run's.
void sweep_leftovers(void) {
    DIR *d = opendir(k_netns_dir);
    if (!d) return;
    std::vector<std::string> dead;
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (strncmp(name, k_prefix, sizeof k_prefix - 1) != 0) continue;
        long pid = strtol(name + sizeof k_prefix - 1, nullptr, 10);
        if (pid <= 0) continue;
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        dead.push_back(std::string(k_netns_dir) + name);
    }
    closedir(d);
    for (const std::string &p : dead) kill_and_remove(p.c_str());
}

std::string link_address(int i, int host) { return "192.0.2." + std::to_string(8 * i + host); }

} // namespace

harness_netns_scope::harness_netns_scope(const std::string &ns_path) {
    back_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int to = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (back_ >= 0 && to >= 0) ok_ = setns(to, CLONE_NEWNET) == 0;
    if (to >= 0) close(to);
}

harness_netns_scope::~harness_netns_scope() {
    if (back_ < 0) return;
    if (ok_) setns(back_, CLONE_NEWNET);
    close(back_);
}

std::string harness_netbed::unavailable(bool with_delay) {
    if (geteuid() != 0) return "the network test bed needs root (network namespaces, nftables)";
    std::vector<std::string> programs = {"ip", "nft"};
    if (with_delay) {
        programs.push_back("vde_switch");
        programs.push_back("wirefilter");
    }
    for (const std::string &p : programs)
        if (harness_find_program(p).empty())
            return "the network test bed needs " + p + " (iproute2, nftables, vde2)";
    return "";
}

harness_netbed::harness_netbed() {
    prefix_ = std::string(k_prefix) + std::to_string(getpid()) + "-" + std::to_string(s_counter++);
}

harness_netbed::~harness_netbed() { remove_all(); }

bool harness_netbed::fail(const std::string &why) {
    error_ = "network bed: " + why;
    if (!dir_.empty()) error_ += " (see " + dir_ + "/commands.log)";
    return false;
}

bool harness_netbed::ip(const std::vector<std::string> &args) {
    if (harness_run_program("ip", args, dir_ + "/commands.log") == 0) return true;
    std::string line = "ip";
    for (const std::string &a : args) line += " " + a;
    return fail(line + " failed");
}

bool harness_netbed::start() {
    std::string why = unavailable(false);
    if (!why.empty()) return fail(why);
    install_handlers();
    sweep_leftovers();
    scratch_.reset(new harness_scratch_dir("car-netbed"));
    if (!scratch_->ok()) return fail("cannot make a scratch directory");
    dir_ = scratch_->path();
    broker_ns_ = prefix_ + "b";
    register_ns(k_netns_dir + broker_ns_);
    if (!ip({"netns", "add", broker_ns_}) || !ip({"-n", broker_ns_, "link", "set", "lo", "up"})) return false;
    inside_.reset(new harness_netns_scope(k_netns_dir + broker_ns_));
    if (!inside_->ok()) return fail("cannot enter " + broker_ns_);
    return true;
}

std::string harness_netbed::vehicle_ns_path(int i) const { return k_netns_dir + vehicles_.at(i)->ns; }

std::string harness_netbed::broker_address(int i) const { return link_address(i, 1); }

std::string harness_netbed::vehicle_address(int i) const {
    return link_address(i, 2 + vehicles_.at(i)->address_index);
}

int harness_netbed::add_vehicle(const harness_netbed_link &link) {
    if (!inside_) return fail("not started"), -1;
    int i = (int)vehicles_.size();
    if (i >= 32) return fail("at most 32 links fit in 192.0.2.0/24"), -1;
    std::unique_ptr<vehicle> v(new vehicle);
    v->ns = prefix_ + "v" + std::to_string(i);
    v->link = link;
    vehicles_.push_back(std::move(v));
    const std::string &ns = vehicles_.back()->ns;
    register_ns(k_netns_dir + ns);
    std::string side = "v" + std::to_string(i);
    std::string mask = "/29";
    if (!ip({"netns", "add", ns}) || !ip({"-n", ns, "link", "set", "lo", "up"}) ||
        !ip({"-n", broker_ns_, "link", "add", side, "type", "veth", "peer", "name", "eth0", "netns", ns}) ||
        !ip({"-n", ns, "addr", "add", vehicle_address(i) + mask, "dev", "eth0"}) ||
        !ip({"-n", ns, "link", "set", "eth0", "up"}))
        return -1;
    if (link.delay_ms > 0) {
        if (!add_delay(i)) return -1;
    } else if (!ip({"-n", broker_ns_, "addr", "add", broker_address(i) + mask, "dev", side}) ||
               !ip({"-n", broker_ns_, "link", "set", side, "up"})) {
        return -1;
    }
    return i;
}

// The veth's broker end and tap A on a bridge; vde_switch on tap A; wirefilter between the
// switch and tap B, which holds the broker's address: every packet crosses wirefilter.
bool harness_netbed::add_delay(int i) {
    std::string why = unavailable(true);
    if (!why.empty()) return fail(why);
    vehicle &v = *vehicles_[i];
    std::string n = std::to_string(i), side = "v" + n, br = "br" + n, ta = "ta" + n, tb = "tb" + n;
    std::string sock = dir_ + "/switch" + n;
    if (!ip({"-n", broker_ns_, "link", "add", br, "type", "bridge"}) ||
        !ip({"-n", broker_ns_, "link", "set", side, "master", br}) ||
        !ip({"-n", broker_ns_, "tuntap", "add", "dev", ta, "mode", "tap"}) ||
        !ip({"-n", broker_ns_, "link", "set", ta, "master", br}) ||
        !ip({"-n", broker_ns_, "tuntap", "add", "dev", tb, "mode", "tap"}) ||
        !ip({"-n", broker_ns_, "addr", "add", broker_address(i) + "/29", "dev", tb}))
        return false;
    for (const std::string &dev : {side, br, ta, tb})
        if (!ip({"-n", broker_ns_, "link", "set", dev, "up"})) return false;
    // This thread is inside the broker's namespace: so are its children, and the taps they open.
    v.vde_switch.reset(new harness_child);
    harness_spawn_options o;
    o.program = "vde_switch";
    o.args = {"--hub", "--tap", ta, "--sock", sock};
    o.stdout_path = dir_ + "/vde_switch" + n + ".log";
    o.own_group = true;
    // Its console reads standard input: a pipe that stays open keeps it waiting.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return fail("no pipe");
    o.stdin_fd = in[0];
    bool started = v.vde_switch->spawn(o);
    close(in[0]);
    v.switch_stdin = in[1];
    if (!started) return fail("vde_switch: " + v.vde_switch->error());
    if (!harness_wait_until([&] { return access((sock + "/ctl").c_str(), F_OK) == 0; }, 5000))
        return fail("vde_switch made no socket " + sock);
    int in2[2];
    if (pipe2(in2, O_CLOEXEC) != 0) return fail("no pipe");
    v.wirefilter.reset(new harness_child);
    harness_spawn_options w;
    w.program = "wirefilter";
    std::string delay = std::to_string(v.link.delay_ms);
    if (v.link.jitter_ms > 0) delay += "+" + std::to_string(v.link.jitter_ms);
    w.args = {"-v", sock + ":tap://" + tb, "-d", delay};
    w.stdout_path = dir_ + "/wirefilter" + n + ".log";
    w.own_group = true;
    w.stdin_fd = in2[0];
    started = v.wirefilter->spawn(w);
    close(in2[0]);
    v.wirefilter_stdin = in2[1];
    if (!started) return fail("wirefilter: " + v.wirefilter->error());
    return true;
}

bool harness_netbed::apply_rules(int i) {
    vehicle &v = *vehicles_.at(i);
    std::string drop;
    if (v.cut) drop = "drop";
    else if (v.loss > 0) drop = "numgen random mod 100 < " + std::to_string(v.loss) + " drop";
    // Made and deleted first, so that the file works whether the table exists or not.
    std::string rules = "table inet carbed\ndelete table inet carbed\n";
    if (!drop.empty())
        rules += "table inet carbed {\n"
                 "  chain in { type filter hook input priority 0; policy accept; iifname \"lo\" accept; " +
                 drop +
                 "; }\n"
                 "  chain out { type filter hook output priority 0; policy accept; oifname \"lo\" accept; " +
                 drop + "; }\n}\n";
    std::string file = dir_ + "/rules" + std::to_string(i) + ".nft";
    if (!harness_write_file(file, rules)) return fail("cannot write " + file);
    return ip({"netns", "exec", v.ns, "nft", "-f", file});
}

bool harness_netbed::cut(int i) {
    vehicles_.at(i)->cut = true;
    return apply_rules(i);
}

bool harness_netbed::mend(int i) {
    vehicles_.at(i)->cut = false;
    return apply_rules(i);
}

bool harness_netbed::set_loss(int i, int percent) {
    vehicles_.at(i)->loss = percent;
    return apply_rules(i);
}

// Dropped where they arrive, on the broker's side: a packet the vehicle's own rules dropped on
// the way out would fail its send at once (EPERM), which the resolver takes as an answer.
bool harness_netbed::silence_dns(int i) {
    vehicle &v = *vehicles_.at(i);
    if (v.dns_silent) return true;
    std::string n = std::to_string(i);
    std::string rules = "table inet carbed_dns" + n + " {\n  chain in { type filter hook input priority 0; " +
                        "policy accept; ip saddr { " + link_address(i, 2) + ", " + link_address(i, 3) +
                        " } meta l4proto { tcp, udp } th dport 53 drop; }\n}\n";
    std::string file = dir_ + "/dns" + n + ".nft";
    if (!harness_write_file(file, rules)) return fail("cannot write " + file);
    if (!ip({"netns", "exec", broker_ns_, "nft", "-f", file})) return false;
    v.dns_silent = true;
    return true;
}

bool harness_netbed::move(int i) {
    vehicle &v = *vehicles_.at(i);
    std::string from = vehicle_address(i);
    v.address_index = 1 - v.address_index;
    // The old address goes first: deleting a subnet's primary address takes its secondaries.
    return ip({"-n", v.ns, "addr", "del", from + "/29", "dev", "eth0"}) &&
           ip({"-n", v.ns, "addr", "add", vehicle_address(i) + "/29", "dev", "eth0"});
}

void harness_netbed::remove_all() {
    for (std::unique_ptr<vehicle> &v : vehicles_) {
        if (v->wirefilter) v->wirefilter->stop(2000);
        if (v->vde_switch) v->vde_switch->stop(2000);
        for (int *fd : {&v->switch_stdin, &v->wirefilter_stdin})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }
    inside_.reset();
    std::vector<std::string> names;
    for (const std::unique_ptr<vehicle> &v : vehicles_) names.push_back(v->ns);
    if (!broker_ns_.empty()) names.push_back(broker_ns_);
    for (const std::string &ns : names) {
        std::string path = k_netns_dir + ns;
        kill_and_remove(path.c_str());
        unregister_ns(path);
    }
    vehicles_.clear();
    broker_ns_.clear();
}
