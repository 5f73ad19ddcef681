// The broker named by a host name, on the network test bed: the vehicle sees a resolv.conf and a
// hosts file of the test's own (bind-mounted in a mount namespace of its own), whose DNS server
// sits at the broker's side of the link and never answers (the bed drops every DNS packet). A
// name the DNS server should answer costs one connect attempt its limit, not the resolver's
// time-outs, and the next broker of the list is reached; a name of the hosts file connects.
// Needs root.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/harness_files.h"
#include "tests/harness/harness_netbed.h"
#include "tests/harness/harness_poll.h"
#include "tests/support/controller_process.h"
#include "tests/support/test_broker.h"

namespace {

using clock_type = std::chrono::steady_clock;

const std::string k_id = "AB0101CDEFGH12";
const std::string k_name = "broker.fleet.example";
const int k_connect_limit_ms = 1500;
const int k_first_pause_ms = 2000; // the session's pause after the first failed attempt
// One lookup's time-outs in the resolv.conf below: 5 attempts of 30 s each.
const int k_resolver_ms = 150000;

class NameLookupLink : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = harness_netbed::unavailable(false);
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(bed_.start()) << bed_.error();
        v_ = bed_.add_vehicle();
        ASSERT_GE(v_, 0) << bed_.error();
        ASSERT_TRUE(bed_.silence_dns(v_)) << bed_.error();
        test_broker_options o;
        o.listen_address = "0.0.0.0";
        broker_.reset(new test_broker(o));
        ASSERT_TRUE(broker_->start());
    }
    void TearDown() override {
        if (!ctl_) return;
        std::string err = ctl_->stderr_text();
        for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
            EXPECT_EQ(err.find(report), std::string::npos) << err;
    }
    // The controller in the vehicle's namespace with hosts_extra added to its hosts file and the
    // silent DNS server in its resolv.conf.
    void start_controller(const std::string &broker_list, const std::string &hosts_extra) {
        const std::string dir = bed_.dir();
        ASSERT_TRUE(harness_write_file(dir + "/resolv.conf", "nameserver " + bed_.broker_address(v_) +
                                                                 "\noptions timeout:30 attempts:5\n"));
        ASSERT_TRUE(harness_write_file(dir + "/hosts", "127.0.0.1 localhost\n" + hosts_extra));
        // Files first, then DNS, whatever this machine's own order.
        ASSERT_TRUE(
            harness_write_file(dir + "/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n"));
        controller_options co;
        co.netns_path = bed_.vehicle_ns_path(v_);
        co.bind_files = {{dir + "/resolv.conf", "/etc/resolv.conf"},
                         {dir + "/hosts", "/etc/hosts"},
                         {dir + "/nsswitch.conf", "/etc/nsswitch.conf"}};
        ctl_.reset(new controller_process(co));
        ctl_->use_broker(broker_list, broker_->port(), broker_->user(), broker_->password());
        ctl_->set_env("CAR_BROKER_CONNECT_TIMEOUT_MS", std::to_string(k_connect_limit_ms));
        started_ = clock_type::now();
        ASSERT_TRUE(ctl_->start()) << ctl_->error();
    }
    size_t log_count(const std::string &text) const { return ctl_->log_lines_with(text).size(); }

    harness_netbed bed_; // first: it goes last, after everything that ran inside it
    int v_ = -1;
    std::unique_ptr<test_broker> broker_;
    std::unique_ptr<controller_process> ctl_;
    clock_type::time_point started_;
};

TEST_F(NameLookupLink, ASilentDnsServerCostsOneAttemptItsConnectLimit) {
    const std::string port = std::to_string(broker_->port());
    start_controller(k_name + "," + bed_.broker_address(v_), "");
    // One attempt on the name (its limit), the first pause, then the address: generous for a
    // loaded machine, and far below one lookup's time-outs.
    const int bound_ms = k_connect_limit_ms + k_first_pause_ms + 15000;
    static_assert(k_connect_limit_ms + k_first_pause_ms + 15000 < k_resolver_ms / 5,
                  "the bound tells them apart");
    ASSERT_TRUE(ctl_->wait_for_log("Connected to broker", bound_ms)) << ctl_->stderr_text();
    int64_t took_ms = harness_ms_since(started_);
    printf("on the broker's address %lld ms after the start\n", (long long)took_ms);
    EXPECT_GE(took_ms, k_connect_limit_ms + k_first_pause_ms - 100);
    EXPECT_TRUE(broker_->wait_log("ser2dev/" + k_id, 10000));
    // The name's attempt ended at its limit with the connect time-out's own lines (a resolver
    // that answered at once, with an error, would have said "Lookup error").
    EXPECT_EQ(log_count("Failed to connect to broker: no answer within " +
                        std::to_string(k_connect_limit_ms) + " ms"),
              1u);
    EXPECT_EQ(log_count("Lookup error"), 0u);
    EXPECT_EQ(log_count("mqtt fail ..."), 1u);
    EXPECT_EQ(log_count("broker " + k_name + ":" + port + " unavailable, moving to " +
                        bed_.broker_address(v_) + ":" + port),
              1u);
    EXPECT_EQ(log_count("Connected to broker"), 1u);
}

// The name is in the hosts file: found at once although the DNS server stays silent.
TEST_F(NameLookupLink, ANameOfTheHostsFileConnects) {
    start_controller(k_name, bed_.broker_address(v_) + " " + k_name + "\n");
    ASSERT_TRUE(ctl_->wait_for_log("Connected to broker", 15000)) << ctl_->stderr_text();
    EXPECT_TRUE(broker_->wait_log("ser2dev/" + k_id, 10000));
    EXPECT_EQ(log_count("Failed to connect to broker"), 0u);
    EXPECT_EQ(log_count("mqtt fail ..."), 0u);
}

} // namespace
