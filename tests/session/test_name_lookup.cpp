// Broker host names looked up within a time limit: a resolver held back by the test stands for a
// DNS server that never answers.
#include "modules/session/name_lookup.h"

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness_poll.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A resolver that answers only once the test opens it. The helper threads hold it by a shared
// reference, so it outlives a test that let one run on.
struct held_resolver {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int calls = 0, returned = 0;
    int rc = 0;
    std::vector<std::string> answer = {"192.0.2.7"};
    std::string error;

    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    bool wait_returned(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned >= n; });
    }
    int call_count() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
};

name_resolver resolver_of(const std::shared_ptr<held_resolver> &h) {
    return [h](const std::string &, std::vector<std::string> *addresses, std::string *error) {
        std::unique_lock<std::mutex> lock(h->m);
        h->calls++;
        h->cv.wait(lock, [&] { return h->open; });
        if (h->rc == 0) *addresses = h->answer;
        else *error = h->error;
        h->returned++;
        h->cv.notify_all();
        return h->rc;
    };
}

TEST(NameLookup, NumericHostsAreTheirOwnAddressWithoutALookup) {
    std::shared_ptr<held_resolver> h = std::make_shared<held_resolver>();
    name_lookups lookups(resolver_of(h));
    for (const char *host : {"192.0.2.1", "::1", "2001:db8::5", "fe80::1%eth9", "127.1"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(name_is_numeric(host));
        std::vector<std::string> addresses;
        std::string error;
        EXPECT_EQ(lookups.resolve(host, 1000, &addresses, &error), name_lookup_done);
        EXPECT_EQ(addresses, std::vector<std::string>{host});
    }
    EXPECT_EQ(h->call_count(), 0);
    EXPECT_EQ(lookups.in_flight(), 0u);
    for (const char *host : {"broker.example", "192.0.2.1.example", "2001:db8::5x", ""}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(name_is_numeric(host));
    }
}

TEST(NameLookup, AnAnswerInTimeGivesEveryAddressAndEndsItsThread) {
    std::shared_ptr<held_resolver> h = std::make_shared<held_resolver>();
    h->answer = {"192.0.2.7", "2001:db8::7"};
    h->release();
    name_lookups lookups(resolver_of(h));
    std::vector<std::string> addresses;
    std::string error;
    EXPECT_EQ(lookups.resolve("broker.example", 5000, &addresses, &error), name_lookup_done);
    EXPECT_EQ(addresses, h->answer);
    EXPECT_EQ(lookups.in_flight(), 0u);
    EXPECT_EQ(lookups.held(), 0u);
}

// A failure carries the resolver's message and is not kept: the next attempt asks again.
TEST(NameLookup, AFailureIsReportedAndAskedAgain) {
    std::shared_ptr<held_resolver> h = std::make_shared<held_resolver>();
    h->rc = EAI_AGAIN;
    h->error = "Temporary failure in name resolution";
    h->release();
    name_lookups lookups(resolver_of(h));
    for (int attempt = 1; attempt <= 2; attempt++) {
        std::vector<std::string> addresses;
        std::string error;
        EXPECT_EQ(lookups.resolve("broker.example", 5000, &addresses, &error), name_lookup_failed);
        EXPECT_EQ(error, h->error);
        EXPECT_TRUE(addresses.empty());
        EXPECT_EQ(h->call_count(), attempt);
    }
    EXPECT_EQ(lookups.held(), 0u);
}

// A resolver that does not answer costs each attempt its limit, not the resolver's time-outs.
// The lookup goes on: later attempts for the name wait on it instead of starting another, and
// its answer, when it comes, serves the next attempt.
TEST(NameLookup, ASilentResolverCostsOnlyTheLimitAndOneThreadPerName) {
    std::shared_ptr<held_resolver> h = std::make_shared<held_resolver>();
    name_lookups lookups(resolver_of(h));
    std::vector<std::string> addresses;
    std::string error;
    clock_type::time_point t = clock_type::now();
    EXPECT_EQ(lookups.resolve("broker.example", 300, &addresses, &error), name_lookup_timeout);
    int64_t waited = harness_ms_since(t);
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 10000); // a loaded machine may be slow to wake the waiter
    for (int attempt = 0; attempt < 3; attempt++)
        EXPECT_EQ(lookups.resolve("broker.example", 50, &addresses, &error), name_lookup_timeout);
    EXPECT_EQ(h->call_count(), 1);
    EXPECT_EQ(lookups.in_flight(), 1u);
    EXPECT_EQ(lookups.resolve("other.example", 50, &addresses, &error), name_lookup_timeout);
    EXPECT_EQ(lookups.in_flight(), 2u);

    h->release();
    ASSERT_TRUE(h->wait_returned(2));
    // Its helper may still be on its way out of the resolver: the wait covers that.
    EXPECT_EQ(lookups.resolve("broker.example", 5000, &addresses, &error), name_lookup_done);
    EXPECT_EQ(addresses, h->answer);
    EXPECT_EQ(h->call_count(), 2);
    // The other name's answer waits for that name's next attempt, which asks nobody again.
    EXPECT_EQ(lookups.resolve("other.example", 5000, &addresses, &error), name_lookup_done);
    EXPECT_EQ(addresses, h->answer);
    EXPECT_EQ(h->call_count(), 2);
    EXPECT_EQ(lookups.in_flight(), 0u);
    EXPECT_EQ(lookups.held(), 0u);
}

// A table that goes while a lookup runs does not wait for it; the helper ends by itself later
// and leaves nothing behind (the sanitizer builds see to the memory).
TEST(NameLookup, ATableThatGoesLeavesItsRunningLookupToEndAlone) {
    std::shared_ptr<held_resolver> h = std::make_shared<held_resolver>();
    clock_type::time_point t = clock_type::now();
    {
        name_lookups lookups(resolver_of(h));
        std::vector<std::string> addresses;
        std::string error;
        EXPECT_EQ(lookups.resolve("broker.example", 50, &addresses, &error), name_lookup_timeout);
    }
    EXPECT_LT(harness_ms_since(t), 10000);
    h->release();
    EXPECT_TRUE(h->wait_returned(1));
}

// The system resolver, on a name of the hosts file only (no query leaves the machine).
TEST(NameLookup, TheSystemResolverReadsTheHostsFile) {
    std::vector<std::string> addresses;
    std::string error;
    ASSERT_EQ(name_resolve_system("localhost", &addresses, &error), 0) << error;
    bool loopback = false;
    for (const std::string &a : addresses) loopback = loopback || a == "127.0.0.1" || a == "::1";
    EXPECT_TRUE(loopback);
    name_lookups lookups;
    EXPECT_EQ(lookups.resolve("localhost", 5000, &addresses, &error), name_lookup_done) << error;
}

} // namespace
