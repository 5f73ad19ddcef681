// The scripts' harness program: car-harness broker and controller print their key=value lines
// and "ready", serve what they said, and end everything they started on SIGTERM and when their
// standard input closes.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness_files.h"
#include "tests/harness/harness_poll.h"
#include "tests/harness/harness_process.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_mqtt_client.h"

namespace {

// car-harness with a pipe on its standard input and one on its standard output and error.
class harness_run {
  public:
    explicit harness_run(const std::vector<std::string> &args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        harness_spawn_options o;
        o.program = CAR_HARNESS_PATH;
        o.args = args;
        o.stdin_fd = in[0];
        o.stdout_fd = out[1];
        started_ = child_.spawn(o);
        if (!started_) ADD_FAILURE() << child_.error();
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~harness_run() {
        close_input();
        if (output_ >= 0) close(output_);
    }
    harness_run(const harness_run &) = delete;
    harness_run &operator=(const harness_run &) = delete;

    // Reads key=value lines up to "ready" (at most timeout_ms); false without "ready".
    bool wait_ready(int timeout_ms = 60000) {
        int64_t end = harness_now_ms() + timeout_ms;
        std::string text;
        while (started_) {
            size_t at = text.find("ready\n");
            if (at != std::string::npos && (at == 0 || text[at - 1] == '\n')) break;
            int left = (int)(end - harness_now_ms());
            struct pollfd p = {output_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            char buf[512];
            ssize_t n = read(output_, buf, sizeof buf);
            if (n <= 0) return false;
            text.append(buf, (size_t)n);
        }
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = text.substr(start, nl - start);
            size_t eq = line.find('=');
            if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return started_;
    }
    std::string operator[](const std::string &key) const {
        auto it = values_.find(key);
        return it == values_.end() ? "" : it->second;
    }
    int port(const std::string &key) const { return atoi((*this)[key].c_str()); }
    void close_input() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }
    harness_child &child() { return child_; }

  private:
    harness_child child_;
    bool started_ = false;
    int input_ = -1, output_ = -1;
    std::map<std::string, std::string> values_;
};

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The processes whose environment holds the entry.
std::vector<pid_t> with_environment(const std::string &entry) {
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    if (!d) return found;
    while (struct dirent *e = readdir(d)) {
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::string env = harness_read_file("/proc/" + std::string(e->d_name) + "/environ");
        const std::string nul(1, '\0');
        if ((nul + env + nul).find(nul + entry + nul) != std::string::npos) found.push_back(pid);
    }
    closedir(d);
    return found;
}

// How each run is ended: both ways must leave nothing behind and exit 0.
enum class end_by { sigterm, input_closed };

void end_run(harness_run &run, end_by how) {
    if (how == end_by::sigterm) run.child().signal(SIGTERM);
    else run.close_input();
    EXPECT_EQ(run.child().wait_exit(30000), 0);
}

class car_harness_end : public ::testing::TestWithParam<end_by> {};

TEST_P(car_harness_end, BrokerServesItsAccountAndLeavesNothing) {
    harness_run run({"broker"});
    ASSERT_TRUE(run.wait_ready());
    EXPECT_EQ(run["host"], "127.0.0.1");
    EXPECT_EQ(run["user"], "car-test");
    EXPECT_EQ(run["password"].size(), 32u); // generated: 16 random bytes in hex
    EXPECT_TRUE(run["ws_port"].empty());
    pid_t broker = (pid_t)run.port("pid");
    ASSERT_GT(broker, 0);
    std::string conf = harness_read_file(run["dir"] + "/mosquitto.conf");
    EXPECT_NE(conf.find("set_tcp_nodelay true\n"), std::string::npos);
    EXPECT_NE(conf.find("allow_anonymous false\n"), std::string::npos);
    // The password is on no command line and in no file as it is.
    EXPECT_EQ(harness_read_file("/proc/" + std::to_string(broker) + "/cmdline").find(run["password"]),
              std::string::npos);
    EXPECT_EQ(harness_read_file(run["dir"] + "/passwd").find(run["password"]), std::string::npos);
    {
        test_mqtt_client client;
        ASSERT_TRUE(client.connect(run["host"], run.port("port"), run["user"], run["password"]));
        ASSERT_TRUE(client.subscribe("harness/echo"));
        ASSERT_TRUE(client.publish("harness/echo", "hello"));
        EXPECT_TRUE(client.wait_for([](const test_mqtt_message &m) { return m.payload == "hello"; }, 10000));
        test_mqtt_client stranger;
        EXPECT_FALSE(stranger.connect(run["host"], run.port("port"), run["user"], "wrong", 3000));
    }
    end_run(run, GetParam());
    EXPECT_TRUE(harness_wait_until([&] { return gone(broker); }, 10000));
    EXPECT_FALSE(exists(run["dir"]));
}

TEST_P(car_harness_end, ControllerConnectsAndIsEndedWithItsGroup) {
    test_broker broker;
    ASSERT_TRUE(broker.start());
    harness_scratch_dir pw("car-harness-test");
    ASSERT_TRUE(pw.write("password", broker.password() + "\n"));
    harness_run run({"controller", "--id", "AB0101CDEFGH12", "--broker-host", broker.host(), "--broker-port",
                     std::to_string(broker.port()), "--user", broker.user(), "--password-file",
                     pw.file("password"), "--env", "CAR_FETCH_CONFIG_AT_START=0"});
    ASSERT_TRUE(run.wait_ready());
    pid_t ctl = (pid_t)run.port("pid");
    ASSERT_GT(ctl, 0);
    EXPECT_EQ(harness_read_file(run["install"] + "/Deviceld.txt"), "AB0101CDEFGH12\n");
    EXPECT_FALSE(harness_read_lines(run["log"]).empty());
    for (const char *key : {"trace", "fake_log", "fake_dir"}) EXPECT_FALSE(run[key].empty()) << key;
    EXPECT_TRUE(broker.wait_log("u'car-test'", 30000));
    // A program the controller started and that hangs is in a process group of its own: it is
    // ended with the run all the same, and writes nothing into the removed folders.
    ASSERT_TRUE(harness_write_file(run["fake_dir"] + "/pgrep.hang", ""));
    EXPECT_TRUE(harness_wait_until(
        [&] {
            for (pid_t p : with_environment("CAR_FAKE_DIR=" + run["fake_dir"]))
                if (harness_read_file("/proc/" + std::to_string(p) + "/cmdline").find("/pgrep") !=
                    std::string::npos)
                    return true;
            return false;
        },
        30000));
    std::string root = run["install"].substr(0, run["install"].rfind('/'));
    end_run(run, GetParam());
    EXPECT_TRUE(harness_wait_until([&] { return gone(ctl); }, 10000));
    EXPECT_EQ(with_environment("CAR_FAKE_DIR=" + run["fake_dir"]), std::vector<pid_t>());
    EXPECT_FALSE(exists(root));
}

INSTANTIATE_TEST_SUITE_P(EndedBy, car_harness_end, ::testing::Values(end_by::sigterm, end_by::input_closed),
                         [](const ::testing::TestParamInfo<end_by> &i) {
                             return i.param == end_by::sigterm ? std::string("Sigterm")
                                                               : std::string("InputClosed");
                         });

TEST(car_harness, BrokerWebsocketsListenerServesTheHttpDir) {
    harness_scratch_dir web("car-harness-web");
    ASSERT_TRUE(web.write("index.html", "<p>console</p>\n"));
    harness_run run(
        {"broker", "--user", "phone", "--password", "pw-1", "--websockets", "--http-dir", web.path()});
    ASSERT_TRUE(run.wait_ready());
    EXPECT_EQ(run["user"], "phone");
    EXPECT_EQ(run["password"], "pw-1");
    ASSERT_GT(run.port("ws_port"), 0);
    EXPECT_NE(run.port("ws_port"), run.port("port"));
    std::string conf = harness_read_file(run["dir"] + "/mosquitto.conf");
    EXPECT_NE(
        conf.find("listener " + run["ws_port"] + " 127.0.0.1\nprotocol websockets\nhttp_dir " + web.path()),
        std::string::npos);
    // The page comes back over plain HTTP from the websockets listener.
    std::string reply;
    int fd = -1;
    ASSERT_TRUE(harness_wait_until(
        [&] {
            reply.clear();
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons((uint16_t)run.port("ws_port"));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, (sockaddr *)&addr, sizeof addr) == 0;
            const char req[] = "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            ok = ok && write(fd, req, sizeof req - 1) == (ssize_t)(sizeof req - 1);
            char buf[1024];
            for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, (size_t)n);
            close(fd);
            return reply.find("<p>console</p>") != std::string::npos;
        },
        10000))
        << reply;
    end_run(run, end_by::sigterm);
    EXPECT_TRUE(exists(web.file("index.html"))); // the served files are the caller's
}

TEST(car_harness, TlsBrokerNamesItsCa) {
    harness_run run({"broker", "--tls"});
    ASSERT_TRUE(run.wait_ready());
    ASSERT_FALSE(run["cafile"].empty());
    test_mqtt_client client;
    EXPECT_TRUE(client.connect(run["host"], run.port("tls_port"), run["user"], run["password"], 10000,
                               run["cafile"]));
    end_run(run, end_by::input_closed);
}

// A broker left at mosquitto's own default, to measure what Nagle's algorithm costs the clients.
TEST(car_harness, BrokerWithoutTcpNodelaySaysSo) {
    harness_run run({"broker", "--no-tcp-nodelay"});
    ASSERT_TRUE(run.wait_ready());
    std::string conf = harness_read_file(run["dir"] + "/mosquitto.conf");
    EXPECT_NE(conf.find("set_tcp_nodelay false\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("set_tcp_nodelay true"), std::string::npos) << conf;
    test_mqtt_client client;
    EXPECT_TRUE(client.connect(run["host"], run.port("port"), run["user"], run["password"]));
    end_run(run, end_by::input_closed);
}

TEST(car_harness, BadArgumentsAreRefused) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"broker", "--nonsense"},
             {"broker", "--http-dir", "/tmp"},
             {"controller", "--id", "AB0101CDEFGH12"},
             {"controller", "--id", "X", "--broker-host", "h", "--broker-port", "12a"},
             {"controller", "--id", "X", "--broker-host", "h", "--broker-port", "1", "--env", "NOEQUALS"},
             {"models", "--extra"},
             {"submarine"}}) {
        harness_child child;
        harness_spawn_options o;
        o.program = CAR_HARNESS_PATH;
        o.args = args;
        ASSERT_TRUE(child.spawn(o));
        EXPECT_EQ(child.wait_exit(30000), 2) << ::testing::PrintToString(args);
    }
}

} // namespace
