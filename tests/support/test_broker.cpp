// A real mosquitto broker on free loopback ports, started and stopped by integration tests.
#include "tests/support/test_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/test_files.h"

extern char **environ;

namespace {

// Looks a program up on PATH, then in the system directories (root's PATH may lack sbin).
std::string find_program(const std::string &name) {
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

// Starts program with args, its output appended to log_path. Returns the pid or -1.
pid_t spawn_program(const std::string &program, const std::vector<std::string> &args,
                    const std::string &log_path) {
    std::string exe = find_program(program);
    if (exe.empty()) return -1;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool can_connect(const std::string &host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    bool ok = connect(fd, (sockaddr *)&addr, sizeof addr) == 0;
    close(fd);
    return ok;
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

} // namespace

int test_run_program(const std::string &program, const std::vector<std::string> &args,
                     const std::string &log_path) {
    pid_t pid = spawn_program(program, args, log_path);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int test_free_port(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, (sockaddr *)&addr, sizeof addr) == 0 && getsockname(fd, (sockaddr *)&addr, &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

std::string test_tls_make_ca(const std::string &dir) {
    std::string log = dir + "/openssl.log";
    std::string key = dir + "/ca.key", cert = dir + "/ca.pem";
    int rc = test_run_program("openssl",
                              {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                               "-days", "2", "-subj", "/CN=car-test-ca", "-addext",
                               "basicConstraints=critical,CA:TRUE", "-addext",
                               "keyUsage=critical,keyCertSign,cRLSign"},
                              log);
    return rc == 0 ? cert : "";
}

test_broker::test_broker(test_broker_options options) : options_(std::move(options)) {}

test_broker::~test_broker() {
    stop();
    if (!dir_.empty()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "test_broker: could not remove %s\n", dir_.c_str());
    }
}

bool test_broker::prepare() {
    char tmpl[] = "/tmp/car-broker-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    std::string log = dir_ + "/tools.log";

    // A plain-text password file turned into hashes by mosquitto_passwd, so the password never
    // appears on a command line.
    std::string passwd = dir_ + "/passwd";
    {
        std::ofstream out(passwd);
        out << options_.user << ":" << options_.password << "\n";
    }
    if (test_run_program("mosquitto_passwd", {"-U", passwd}, log) != 0) return false;
    chmod(passwd.c_str(), 0644);

    if (options_.tls) {
        cafile_ = test_tls_make_ca(dir_);
        if (cafile_.empty()) return false;
        std::string key = dir_ + "/server.key", csr = dir_ + "/server.csr", cert = dir_ + "/server.pem";
        std::string ext = dir_ + "/server.ext";
        std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                              "basicConstraints=CA:FALSE\n"
                              "extendedKeyUsage=serverAuth\n";
        if (test_run_program("openssl",
                             {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
                              "/CN=127.0.0.1"},
                             log) != 0)
            return false;
        if (test_run_program("openssl",
                             {"x509", "-req", "-in", csr, "-CA", cafile_, "-CAkey", dir_ + "/ca.key",
                              "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext},
                             log) != 0)
            return false;
        chmod(key.c_str(), 0644);
    }

    port_ = test_free_port();
    if (options_.tls) tls_port_ = test_free_port();
    if (port_ == 0 || (options_.tls && (tls_port_ == 0 || tls_port_ == port_))) return false;
    return write_config();
}

bool test_broker::write_config() const {
    std::ofstream out(dir_ + "/mosquitto.conf");
    out << "per_listener_settings false\n"
        << "allow_anonymous false\n"
        << "password_file " << dir_ << "/passwd\n"
        << "user root\n"
        << "persistence false\n"
        << "log_dest file " << dir_ << "/broker.log\n"
        << "log_type all\n"
        << "connection_messages true\n"
        << "listener " << port_ << " 127.0.0.1\n";
    if (options_.tls) {
        out << "listener " << tls_port_ << " 127.0.0.1\n"
            << "cafile " << cafile_ << "\n"
            << "certfile " << dir_ << "/server.pem\n"
            << "keyfile " << dir_ << "/server.key\n";
    }
    return (bool)out;
}

bool test_broker::start() {
    if (running()) return true;
    if (!prepared_) {
        if (!prepare()) return false;
        prepared_ = true;
    }
    pid_ = spawn_program("mosquitto", {"-c", dir_ + "/mosquitto.conf"}, dir_ + "/broker.out");
    if (pid_ < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (can_connect(host_, port_) && (!options_.tls || can_connect(host_, tls_port_))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

void test_broker::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

std::string test_broker::log_text() const { return test_read_file(dir_ + "/broker.log"); }

bool test_broker::wait_log(const std::string &text, int timeout_ms, int count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (count_of(log_text(), text) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
