// A private mosquitto broker on free loopback ports (see harness_broker.h).
#include "tests/harness/harness_broker.h"

#include <sys/stat.h>

#include <fstream>

#include "tests/harness/harness_files.h"
#include "tests/harness/harness_poll.h"

std::string harness_tls_make_ca(const std::string &dir) {
    std::string log = dir + "/openssl.log";
    std::string key = dir + "/ca.key", cert = dir + "/ca.pem";
    int rc = harness_run_program("openssl",
                                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                  cert, "-days", "2", "-subj", "/CN=car-test-ca", "-addext",
                                  "basicConstraints=critical,CA:TRUE", "-addext",
                                  "keyUsage=critical,keyCertSign,cRLSign"},
                                 log);
    return rc == 0 ? cert : "";
}

harness_broker::harness_broker(harness_broker_options options) : options_(std::move(options)) {}

harness_broker::~harness_broker() { stop(); }

bool harness_broker::fail(const std::string &why) {
    error_ = "broker: " + why;
    return false;
}

bool harness_broker::make_certificate() {
    std::string log = dir_ + "/tools.log";
    cafile_ = harness_tls_make_ca(dir_);
    if (cafile_.empty()) return fail("cannot make a CA (see " + log + ")");
    std::string key = dir_ + "/server.key", csr = dir_ + "/server.csr", cert = dir_ + "/server.pem";
    std::string ext = dir_ + "/server.ext";
    harness_write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                            "basicConstraints=CA:FALSE\n"
                            "extendedKeyUsage=serverAuth\n");
    if (harness_run_program(
            "openssl",
            {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"},
            log) != 0 ||
        harness_run_program("openssl",
                            {"x509", "-req", "-in", csr, "-CA", cafile_, "-CAkey", dir_ + "/ca.key",
                             "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext},
                            log) != 0)
        return fail("cannot make the server certificate (see " + log + ")");
    chmod(key.c_str(), 0644);
    return true;
}

bool harness_broker::prepare() {
    if (options_.dir.empty()) scratch_.reset(new harness_scratch_dir("car-broker"));
    else scratch_.reset(new harness_scratch_dir(harness_scratch_dir::adopt(options_.dir)));
    if (!scratch_->ok()) return fail("cannot make its directory");
    dir_ = scratch_->path();
    // Readable by the broker whatever user it ends up as.
    chmod(dir_.c_str(), 0755);
    std::string log = dir_ + "/tools.log";

    // A plain-text password file turned into hashes by mosquitto_passwd, so the password never
    // appears on a command line.
    std::string passwd = dir_ + "/passwd";
    if (!harness_write_file(passwd, options_.user + ":" + options_.password + "\n"))
        return fail("cannot write " + passwd);
    if (harness_run_program("mosquitto_passwd", {"-U", passwd}, log) != 0)
        return fail("mosquitto_passwd failed (see " + log + ")");
    if (!options_.password_file.empty()) {
        std::string more = harness_read_file(options_.password_file);
        if (more.empty()) return fail("cannot read " + options_.password_file);
        if (more.back() != '\n') more += '\n';
        if (!harness_write_file(passwd, harness_read_file(passwd) + more))
            return fail("cannot write " + passwd);
    }
    chmod(passwd.c_str(), 0644);
    if (!options_.acl_file.empty()) {
        std::string acl = harness_read_file(options_.acl_file);
        if (acl.empty() || !harness_write_file(dir_ + "/acl", acl))
            return fail("cannot copy the ACL file " + options_.acl_file);
        chmod((dir_ + "/acl").c_str(), 0644);
    }
    if (options_.tls && !make_certificate()) return false;

    return pick_ports();
}

bool harness_broker::pick_ports() {
    port_ = options_.port ? options_.port : harness_free_port();
    if (options_.tls) tls_port_ = harness_free_port();
    if (options_.websockets) ws_port_ = options_.ws_port ? options_.ws_port : harness_free_port();
    if (port_ == 0 || (options_.tls && (tls_port_ == 0 || tls_port_ == port_)) ||
        (options_.websockets && (ws_port_ == 0 || ws_port_ == port_ || ws_port_ == tls_port_)))
        return fail("no free loopback ports");
    if (!write_config()) return fail("cannot write " + dir_ + "/mosquitto.conf");
    return true;
}

bool harness_broker::write_config() const {
    std::ofstream out(dir_ + "/mosquitto.conf");
    out << "per_listener_settings false\n"
        << "allow_anonymous " << (options_.anonymous ? "true" : "false") << "\n"
        << "password_file " << dir_ << "/passwd\n"
        << "user root\n"
        << "persistence false\n"
        << "set_tcp_nodelay " << (options_.tcp_nodelay ? "true" : "false") << "\n";
    if (!options_.acl_file.empty()) out << "acl_file " << dir_ << "/acl\n";
    if (options_.log)
        out << "log_dest file " << dir_ << "/broker.log\n"
            << "log_type all\n"
            << "connection_messages true\n";
    else out << "log_dest none\n";
    for (const std::string &line : options_.extra_config) out << line << "\n";
    out << "listener " << port_ << " " << options_.listen_address << "\n";
    if (options_.tls) {
        out << "listener " << tls_port_ << " 127.0.0.1\n"
            << "cafile " << cafile_ << "\n"
            << "certfile " << dir_ << "/server.pem\n"
            << "keyfile " << dir_ << "/server.key\n";
    }
    if (options_.websockets) {
        out << "listener " << ws_port_ << " 127.0.0.1\n"
            << "protocol websockets\n";
        if (!options_.http_dir.empty()) out << "http_dir " << options_.http_dir << "\n";
    }
    out.close();
    return !out.fail();
}

bool harness_broker::start() {
    if (running()) return true;
    if (!prepared_) {
        if (!prepare()) return false;
        prepared_ = true;
    }
    // A port picked free can be taken by another process before mosquitto binds it: a first
    // start that finds one taken picks others. A restart keeps its ports (clients know them).
    const std::string out = dir_ + "/broker.out", log = dir_ + "/broker.log";
    for (int attempt = 1;; attempt++) {
        size_t out_seen = harness_read_file(out).size(), log_seen = harness_read_file(log).size();
        if (start_once()) {
            ports_kept_ = true;
            return true;
        }
        const char taken_text[] = "Address already in use";
        bool taken = harness_read_file(out).find(taken_text, out_seen) != std::string::npos ||
                     harness_read_file(log).find(taken_text, log_seen) != std::string::npos;
        if (!taken || ports_kept_ || attempt == 3) return false;
        if (!pick_ports()) return false;
    }
}

bool harness_broker::start_once() {
    child_.reset(new harness_child);
    harness_spawn_options o;
    o.program = "mosquitto";
    o.args = {"-c", dir_ + "/mosquitto.conf"};
    o.stdout_path = dir_ + "/broker.out";
    o.append = true;
    o.own_group = options_.own_group;
    if (!child_->spawn(o)) return fail(child_->error());
    // With its log, the broker says when every listener is bound ("... running" after its last
    // "... starting"): a port taken by another process may accept connections meanwhile.
    auto serving = [&] {
        if (!options_.log) return true;
        std::string text = harness_read_file(dir_ + "/broker.log");
        size_t starting = text.rfind(" starting\n");
        return starting != std::string::npos && text.find(" running\n", starting) != std::string::npos;
    };
    bool up = harness_wait_until(
        [&] {
            if (!child_->running()) return true;
            return serving() && harness_can_connect(host_, port_) &&
                   (!options_.tls || harness_can_connect(host_, tls_port_)) &&
                   (!options_.websockets || harness_can_connect(host_, ws_port_));
        },
        10000);
    if (up && child_->running()) return true;
    stop();
    return fail("mosquitto did not start: " + harness_read_file(dir_ + "/broker.out"));
}

void harness_broker::stop() {
    if (child_) child_->stop(5000);
    child_.reset();
}

std::string harness_broker::log_text() const { return harness_read_file(dir_ + "/broker.log"); }

bool harness_broker::wait_log(const std::string &text, int timeout_ms, int count) const {
    return harness_wait_until([&] { return harness_count_of(log_text(), text) >= count; }, timeout_ms);
}
