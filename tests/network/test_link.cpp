// The vehicle on a link that fails: the controller in a network namespace of its own, the broker
// and the app across a veth pair (tests/harness/harness_netbed). Commands sent while the link was
// cut never move an output once it is back, the vehicle is back on the broker soon after the
// link, with the same address or a new one, and the watchdog stops it in the cut. Needs root.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/harness_files.h"
#include "tests/harness/harness_netbed.h"
#include "tests/harness/harness_poll.h"
#include "tests/support/controller_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_mqtt_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

const std::string k_id = "AB0101CDEFGH12";
const std::string k_app2dev = "app2dev/" + k_id;

std::string future_time() { return std::to_string((long long)time(nullptr) + 3600); }

// Model 0101 forward (mode 1): val 200 writes 55 to pin 21, 190 writes 56, ... 150 writes 60.
std::string drive(int val) {
    return "{\"head\":{\"message_type\":3},\"body\":{\"token\":\"tok-A\",\"token_time\":\"" + future_time() +
           "\",\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":" + std::to_string(val) + "},\"pin_setctrl\":{}}}";
}
std::string forward_trace(int val) { return "pwmWrite 21 " + std::to_string(55 + (200 - val) / 10); }
const std::string k_rest = "pwmWrite 21 75";

// Processes whose command line holds text (the bed's directory names its vde2 sockets).
std::vector<pid_t> processes_naming(const std::string &text) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 0) continue;
        std::string cmd = harness_read_file("/proc/" + std::string(e->d_name) + "/cmdline");
        if (cmd.find(text) != std::string::npos) out.push_back(pid);
    }
    closedir(d);
    return out;
}

std::vector<std::string> namespaces_starting(const std::string &prefix) {
    std::vector<std::string> out;
    DIR *d = opendir("/run/netns");
    if (!d) return out;
    while (struct dirent *e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    closedir(d);
    return out;
}

class Link : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = harness_netbed::unavailable(false);
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(bed_.start()) << bed_.error();
    }
    // A vehicle on its own link, its broker on the other side, the app beside the broker.
    void start_vehicle(const harness_netbed_link &link = harness_netbed_link()) {
        v_ = bed_.add_vehicle(link);
        ASSERT_GE(v_, 0) << bed_.error();
        test_broker_options o;
        o.listen_address = "0.0.0.0";
        broker_.reset(new test_broker(o));
        ASSERT_TRUE(broker_->start());
        ASSERT_TRUE(app_.connect(broker_->host(), broker_->port(), broker_->user(), broker_->password()));
        ASSERT_TRUE(app_.subscribe("dev2app/" + k_id));
        controller_options co;
        co.netns_path = bed_.vehicle_ns_path(v_);
        ctl_.reset(new controller_process(co));
        ctl_->use_broker(bed_.broker_address(v_), broker_->port(), broker_->user(), broker_->password());
        ASSERT_TRUE(ctl_->start());
        ASSERT_TRUE(ctl_->wait_for_log("Connected to broker", 20000)) << ctl_->stderr_text();
        ASSERT_TRUE(broker_->wait_log("ser2dev/" + k_id, 10000));
    }
    void TearDown() override {
        if (!ctl_) return;
        std::string err = ctl_->stderr_text();
        for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
            EXPECT_EQ(err.find(report), std::string::npos) << err;
    }

    // Sends drive(val) every 100 ms for ms milliseconds.
    void drive_for(int val, int ms) {
        clock_type::time_point start = clock_type::now();
        while (harness_ms_since(start) < ms) {
            app_.publish(k_app2dev, drive(val));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Sends drive(val) every 100 ms until the board shows it after trace line `from`; how long
    // that took, or -1 after timeout_ms.
    int64_t drive_until_applied(int val, size_t from, int timeout_ms) {
        clock_type::time_point start = clock_type::now();
        while (harness_ms_since(start) < timeout_ms) {
            app_.publish(k_app2dev, drive(val));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (written_after(forward_trace(val), from) > 0) return harness_ms_since(start);
        }
        return -1;
    }
    size_t written_after(const std::string &write, size_t from) const {
        std::vector<std::string> lines = ctl_->trace_lines();
        size_t n = 0;
        for (size_t i = from; i < lines.size(); i++)
            if (lines[i].find(" " + write) != std::string::npos &&
                lines[i].size() == lines[i].find(" " + write) + 1 + write.size())
                n++;
        return n;
    }
    size_t log_count(const std::string &text) const { return ctl_->log_lines_with(text).size(); }

    harness_netbed bed_; // first: it goes last, after everything that ran inside it
    int v_ = -1;
    std::unique_ptr<test_broker> broker_;
    test_mqtt_client app_;
    std::unique_ptr<controller_process> ctl_;
};

// An app that kept driving through a cut, its operator not knowing yet: whatever the cut's length,
// none of those commands moves the motor when the link is back (the broker had queued them on the
// connection, and TCP would deliver them seconds late). The link then drives again.
TEST_F(Link, CommandsSentDuringACutNeverMoveAnOutput) {
    start_vehicle();
    const int cuts_ms[] = {1000, 3000, 7000};
    for (int cut_ms : cuts_ms) {
        SCOPED_TRACE("cut of " + std::to_string(cut_ms) + " ms");
        size_t before = ctl_->trace_lines().size();
        ASSERT_GE(drive_until_applied(150, before, 10000), 0);
        size_t at_cut = ctl_->trace_lines().size();
        ASSERT_TRUE(bed_.cut(v_)) << bed_.error();
        drive_for(190, cut_ms);
        ASSERT_TRUE(bed_.mend(v_)) << bed_.error();
        // Long enough for every retransmission of the broker's queue to arrive: TCP's back-off
        // spaces them by up to about the cut's length.
        std::this_thread::sleep_for(std::chrono::milliseconds(cut_ms > 4000 ? cut_ms : 4000));
        EXPECT_EQ(written_after(forward_trace(190), at_cut), 0u)
            << "a command sent in the cut moved the motor";
        EXPECT_GT(written_after(k_rest, at_cut), 0u) << "the watchdog did not stop the motor in the cut";
        EXPECT_GE(drive_until_applied(170, ctl_->trace_lines().size(), 15000), 0)
            << "no driving after the cut";
    }
}

// Back on the broker (a fresh command drives the motor, heartbeats arrive) soon after the link
// returns, with the same address or a new one; the log says once that the broker was lost and
// once that it is back, with how long it was away.
TEST_F(Link, BackOnTheBrokerSoonAfterTheLink) {
    start_vehicle();
    struct {
        int cut_ms;
        bool move;
        int limit_ms;
        bool lost; // longer than the silence that gives the connection up
        int val;
    } const cases[] = {
        {2000, false, 5000, false, 160},
        {20000, false, 15000, true, 150},
        {20000, true, 15000, true, 190},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("cut of " + std::to_string(c.cut_ms) + " ms" + (c.move ? ", new address" : ""));
        ASSERT_GE(drive_until_applied(180, ctl_->trace_lines().size(), 10000), 0);
        size_t lost = log_count("broker lost"), back = log_count("broker back");
        ASSERT_TRUE(bed_.cut(v_)) << bed_.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.cut_ms / 2));
        if (c.move) {
            ASSERT_TRUE(bed_.move(v_)) << bed_.error();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.cut_ms - c.cut_ms / 2));
        size_t beats = app_.message_count();
        ASSERT_TRUE(bed_.mend(v_)) << bed_.error();
        clock_type::time_point mended = clock_type::now();
        int64_t back_ms = drive_until_applied(c.val, ctl_->trace_lines().size(), c.limit_ms + 5000);
        ASSERT_GE(back_ms, 0) << "never back";
        EXPECT_LE(back_ms, c.limit_ms);
        // The heartbeat comes every 3 s.
        EXPECT_TRUE(app_.wait_for([](const test_mqtt_message &) { return true; },
                                  c.limit_ms + 3500 - (int)harness_ms_since(mended), beats));
        ASSERT_TRUE(
            controller_process::wait_until([&] { return log_count("broker back") > back || !c.lost; }, 2000));
        EXPECT_EQ(log_count("broker lost"), lost + (c.lost ? 1 : 0));
        EXPECT_EQ(log_count("broker back"), back + (c.lost ? 1 : 0));
        if (c.lost) {
            std::string line = ctl_->log_lines_with("broker back").back();
            double away = atof(line.substr(line.find(" after ") + 7).c_str());
            EXPECT_GE(away, c.cut_ms / 1000.0 - 1.0) << line;
            EXPECT_LE(away, (c.cut_ms + c.limit_ms) / 1000.0 + 1.0) << line;
        }
    }
    // Every connect attempt made during the cuts ended within its time limit: the session never
    // waited on the kernel's SYN retries.
    EXPECT_GE(log_count("Failed to connect to broker: no answer within"), 2u);
}

// In the cut the watchdog stops the motor as it does on loopback, then keeps writing the stop
// every tick: nothing it needs waits on the link.
TEST_F(Link, WatchdogStopsTheVehicleInTheCut) {
    start_vehicle();
    size_t from = ctl_->trace_lines().size();
    ASSERT_GE(drive_until_applied(150, from, 10000), 0);
    drive_for(150, 1000);
    ASSERT_TRUE(bed_.cut(v_)) << bed_.error();
    drive_for(150, 1000); // unheard
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<std::string> lines = ctl_->trace_lines();
    ASSERT_TRUE(bed_.mend(v_)) << bed_.error();
    int64_t last_drive_ns = -1, first_stop_ns = -1;
    size_t stops = 0;
    for (size_t i = from; i < lines.size(); i++) {
        int64_t t = atoll(lines[i].c_str());
        if (lines[i].find(" " + forward_trace(150)) != std::string::npos) {
            last_drive_ns = t;
            first_stop_ns = -1;
            stops = 0;
        } else if (lines[i].find(" " + k_rest) != std::string::npos && last_drive_ns > 0) {
            if (first_stop_ns < 0) first_stop_ns = t;
            stops++;
        }
    }
    ASSERT_GT(first_stop_ns, 0) << "no stop in the cut";
    int64_t first_ms = (first_stop_ns - last_drive_ns) / 1000000;
    printf("first stop %lld ms after the last command heard, %zu stops in the cut\n", (long long)first_ms,
           stops);
    // 400-500 ms on an idle machine; a loaded one may add a tick.
    EXPECT_GE(first_ms, 380);
    EXPECT_LE(first_ms, 650);
    // From the fifth tick on, every 100 ms: about 25 in the rest of the three seconds.
    EXPECT_GE(stops, 15u);
}

// 5 % of the packets lost both ways: the session holds and the commands keep driving.
TEST_F(Link, LossyLinkKeepsTheSession) {
    start_vehicle();
    ASSERT_GE(drive_until_applied(150, ctl_->trace_lines().size(), 10000), 0);
    ASSERT_TRUE(bed_.set_loss(v_, 5)) << bed_.error();
    size_t from = ctl_->trace_lines().size();
    drive_for(160, 10000);
    ASSERT_TRUE(bed_.set_loss(v_, 0)) << bed_.error();
    EXPECT_EQ(log_count("broker lost"), 0u);
    EXPECT_EQ(log_count("Connected to broker"), 1u);
    EXPECT_GT(written_after(forward_trace(160), from), 0u);
}

// The bed itself: a delayed link delays (a TCP connect takes a round trip), and nothing it made
// is left when it goes.
TEST(NetBed, DelaysAndLeavesNothingBehind) {
    std::string why = harness_netbed::unavailable(true);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string ns, dir;
    {
        harness_netbed bed;
        ASSERT_TRUE(bed.start()) << bed.error();
        harness_netbed_link slow;
        slow.delay_ms = 60;
        int v = bed.add_vehicle(slow);
        ASSERT_GE(v, 0) << bed.error();
        ns = bed.vehicle_ns_path(v);
        test_broker_options o;
        o.listen_address = "0.0.0.0";
        test_broker broker(o);
        ASSERT_TRUE(broker.start());
        int64_t rtt_ms = -1;
        std::thread from_vehicle([&] {
            harness_netns_scope inside(ns);
            if (!inside.ok()) return;
            clock_type::time_point t = clock_type::now();
            if (harness_can_connect(bed.broker_address(v), broker.port())) rtt_ms = harness_ms_since(t);
        });
        from_vehicle.join();
        EXPECT_GE(rtt_ms, 110) << "the link was not delayed";
        EXPECT_LT(rtt_ms, 2000);
        EXPECT_EQ(access(ns.c_str(), F_OK), 0);
        dir = bed.dir();
        EXPECT_FALSE(processes_naming(dir).empty()) << "no vde2 process for the delay";
    }
    EXPECT_NE(access(ns.c_str(), F_OK), 0) << ns << " is left";
    EXPECT_TRUE(processes_naming(dir).empty()) << "a vde2 process is left";
}

// Ended by SIGTERM halfway through, a process leaves no namespace and no process behind.
TEST(NetBed, AnEndBySignalLeavesNothingBehind) {
    std::string why = harness_netbed::unavailable(true);
    if (!why.empty()) GTEST_SKIP() << why;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        harness_netbed bed;
        harness_netbed_link slow;
        slow.delay_ms = 10;
        bool ok = bed.start() && bed.add_vehicle(slow) == 0 && bed.cut(0);
        std::string line = ok ? bed.dir() + "\n" : "failed: " + bed.error() + "\n";
        if (write(ready[1], line.data(), line.size()) < 0) _exit(2);
        for (;;) pause();
    }
    close(ready[1]);
    char buf[512];
    ssize_t n = read(ready[0], buf, sizeof buf - 1);
    close(ready[0]);
    ASSERT_GT(n, 0);
    std::string dir(buf, (size_t)n - 1);
    ASSERT_EQ(dir.rfind("failed", 0), std::string::npos) << dir;
    std::string prefix = "carnet-" + std::to_string(child) + "-";
    EXPECT_FALSE(namespaces_starting(prefix).empty());
    EXPECT_FALSE(processes_naming(dir).empty());
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(namespaces_starting(prefix).empty());
    EXPECT_TRUE(controller_process::wait_until([&] { return processes_naming(dir).empty(); }, 3000));
    harness_run_program("rm", {"-rf", dir}, "/dev/null");
}

// What a run killed outright (SIGKILL, a time-out) left is removed by the next bed; names of a
// process still alive are not touched.
TEST(NetBed, TheSweepTakesOnlyWhatDeadRunsLeft) {
    std::string why = harness_netbed::unavailable(false);
    if (!why.empty()) GTEST_SKIP() << why;
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string dead = "carnet-" + std::to_string(gone) + "-0b";
    const std::string alive = "carnet-" + std::to_string(getpid()) + "-999b";
    for (const std::string &ns : {dead, alive})
        ASSERT_EQ(harness_run_program("ip", {"netns", "add", ns}, "/dev/null"), 0);
    {
        harness_netbed bed;
        ASSERT_TRUE(bed.start()) << bed.error();
    }
    EXPECT_NE(access(("/run/netns/" + dead).c_str(), F_OK), 0) << dead << " was not swept";
    EXPECT_EQ(access(("/run/netns/" + alive).c_str(), F_OK), 0) << alive << " of a live process was swept";
    harness_run_program("ip", {"netns", "del", alive}, "/dev/null");
    harness_run_program("ip", {"netns", "del", dead}, "/dev/null");
}

} // namespace
