// The worker pool: bounds, growth, the reaper's retiring, draining on destroy, argument copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "modules/workers/thread_pool.h"
#include "tests/harness/harness_poll.h"

namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it, counting who arrived and who ran.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;           // every gated task may go
    std::vector<int32_t> let_go; // these gated tasks may go
    int waiting = 0;
    std::vector<int32_t> ran;
};
gate *g_gate;

void gated_task(void *arg) {
    std::unique_lock<std::mutex> lk(g_gate->m);
    g_gate->waiting++;
    g_gate->cv.notify_all();
    int32_t id = *static_cast<int32_t *>(arg);
    g_gate->cv.wait(lk, [id] {
        return g_gate->open ||
               std::find(g_gate->let_go.begin(), g_gate->let_go.end(), id) != g_gate->let_go.end();
    });
    g_gate->ran.push_back(id);
    g_gate->cv.notify_all();
}

void record_task(void *arg) {
    std::lock_guard<std::mutex> lk(g_gate->m);
    g_gate->ran.push_back(*static_cast<int32_t *>(arg));
    g_gate->cv.notify_all();
}

struct counts {
    int32_t spawned, alive;
};

counts counts_of(thread_pool_t *pool) {
    pthread_mutex_lock(&pool->pool_lock);
    counts c = {pool->spawned, pool->alive};
    pthread_mutex_unlock(&pool->pool_lock);
    return c;
}

// Polls a condition for up to ten seconds.
template <typename F>
bool eventually(F f) {
    return harness_wait_until(f, 10000, 10);
}

class Pool : public ::testing::Test {
  protected:
    gate g;
    void SetUp() override { g_gate = &g; }
    void open_gate() {
        std::lock_guard<std::mutex> lk(g.m);
        g.open = true;
        g.cv.notify_all();
    }
    void let_go(int32_t id) {
        std::lock_guard<std::mutex> lk(g.m);
        g.let_go.push_back(id);
        g.cv.notify_all();
    }
    bool wait_waiting(int n) {
        std::unique_lock<std::mutex> lk(g.m);
        return g.cv.wait_for(lk, 10s, [&] { return g.waiting >= n; });
    }
    bool wait_ran(size_t n) {
        std::unique_lock<std::mutex> lk(g.m);
        return g.cv.wait_for(lk, 10s, [&] { return g.ran.size() >= n; });
    }
    std::vector<int32_t> ran() {
        std::lock_guard<std::mutex> lk(g.m);
        return g.ran;
    }
};

TEST_F(Pool, BadBoundsAreRefusedWithEinval) {
    const int32_t bad[][2] = {{0, 1}, {1, 0}, {2, 1}, {-1, 5}, {0, 0}, {-3, -1}};
    for (const auto &b : bad) {
        errno = 0;
        EXPECT_EQ(nullptr, thread_pool_init(b[0], b[1])) << b[0] << "," << b[1];
        EXPECT_EQ(EINVAL, errno) << b[0] << "," << b[1];
    }
    thread_pool_t *pool = thread_pool_init(1, 1);
    ASSERT_NE(nullptr, pool);
    EXPECT_TRUE(eventually([&] { return counts_of(pool).alive == 1; }));
    EXPECT_EQ(1, counts_of(pool).spawned);
    thread_pool_destroy(pool);
}

TEST_F(Pool, NullPoolOrFunctionIsRefusedAndDestroyOfNullDoesNothing) {
    int32_t v = 1;
    EXPECT_EQ(-1, thread_pool_add_task(nullptr, record_task, &v));
    thread_pool_t *pool = thread_pool_init(1, 1);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(-1, thread_pool_add_task(pool, nullptr, &v));
    thread_pool_destroy(pool);
    thread_pool_destroy(nullptr);
}

TEST_F(Pool, TasksRunInTheOrderTheyWereAdded) {
    thread_pool_t *pool = thread_pool_init(1, 1);
    ASSERT_NE(nullptr, pool);
    for (int32_t i = 0; i < 20; i++) ASSERT_EQ(0, thread_pool_add_task(pool, record_task, &i));
    ASSERT_TRUE(wait_ran(20));
    std::vector<int32_t> want(20);
    for (int32_t i = 0; i < 20; i++) want[i] = i;
    EXPECT_EQ(want, ran());
    thread_pool_destroy(pool);
}

TEST_F(Pool, GrowsOnlyWhenMoreTasksWaitThanWorkersLive) {
    thread_pool_t *pool = thread_pool_init(1, 3);
    ASSERT_NE(nullptr, pool);
    int32_t v = 0;
    ASSERT_EQ(0, thread_pool_add_task(pool, gated_task, &v));
    ASSERT_TRUE(wait_waiting(1));                              // the one worker is busy
    ASSERT_EQ(0, thread_pool_add_task(pool, record_task, &v)); // 0 queued before it
    ASSERT_EQ(0, thread_pool_add_task(pool, record_task, &v)); // 1 queued: not more than 1 live
    EXPECT_EQ(1, counts_of(pool).spawned);
    ASSERT_EQ(0, thread_pool_add_task(pool, record_task, &v)); // 2 queued: grows
    EXPECT_EQ(2, counts_of(pool).spawned);
    EXPECT_TRUE(wait_ran(3)); // the new worker runs the three while the first is held
    open_gate();
    EXPECT_TRUE(wait_ran(4));
    thread_pool_destroy(pool);
}

TEST_F(Pool, ReaperRetiresSurplusWorkersBackToTheMinimum) {
    thread_pool_t *pool = thread_pool_init(1, 4);
    ASSERT_NE(nullptr, pool);
    // Hold every worker and keep adding until the pool has grown to its maximum.
    int32_t v = 0;
    int added = 0;
    while (counts_of(pool).spawned < 4 && added < 40) {
        ASSERT_EQ(0, thread_pool_add_task(pool, gated_task, &v));
        added++;
        ASSERT_TRUE(eventually([&] {
            counts c = counts_of(pool);
            std::lock_guard<std::mutex> lk(g.m);
            return c.alive == c.spawned && g.waiting >= std::min(added, (int)c.spawned);
        }));
    }
    ASSERT_EQ(4, counts_of(pool).spawned);
    open_gate();
    ASSERT_TRUE(wait_ran((size_t)added));
    EXPECT_TRUE(eventually([&] { return counts_of(pool).alive == 1; }));
    // Another round of the reaper must not retire the last worker.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(1, counts_of(pool).alive);
    // Slots are never reused: the pool has spent its four and no longer grows.
    EXPECT_EQ(4, counts_of(pool).spawned);
    int32_t w = 42;
    ASSERT_EQ(0, thread_pool_add_task(pool, record_task, &w));
    EXPECT_TRUE(wait_ran((size_t)added + 1));
    EXPECT_EQ(42, ran().back());
    thread_pool_destroy(pool);
}

TEST_F(Pool, RetireRequestsStillQueuedCountAgainstTheSurplus) {
    thread_pool_t *pool = thread_pool_init(1, 3);
    ASSERT_NE(nullptr, pool);
    int32_t a = 1, b = 2, c = 3, quick = 0;
    ASSERT_EQ(0, thread_pool_add_task(pool, gated_task, &a));
    ASSERT_TRUE(wait_waiting(1));
    ASSERT_EQ(0, thread_pool_add_task(pool, gated_task, &b));
    ASSERT_EQ(0, thread_pool_add_task(pool, gated_task, &c));
    ASSERT_EQ(0, thread_pool_add_task(pool, record_task, &quick)); // grows: takes b
    ASSERT_TRUE(wait_waiting(2));
    ASSERT_EQ(0, thread_pool_add_task(pool, record_task, &quick));
    ASSERT_EQ(0, thread_pool_add_task(pool, record_task, &quick)); // grows: takes c
    ASSERT_TRUE(wait_waiting(3));
    ASSERT_EQ(3, counts_of(pool).spawned);
    // The third worker finishes c and the quick ones; two workers stay held. The reaper asks
    // two to retire: the free one goes, the other request waits behind the held tasks.
    let_go(3);
    ASSERT_TRUE(eventually([&] { return counts_of(pool).alive == 2; }));
    // A later round of the reaper must not ask again for the worker already asked.
    std::this_thread::sleep_for(1500ms);
    let_go(1);
    let_go(2);
    ASSERT_TRUE(wait_ran(6));
    EXPECT_TRUE(eventually([&] { return counts_of(pool).alive == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(1, counts_of(pool).alive);
    int32_t w = 42;
    ASSERT_EQ(0, thread_pool_add_task(pool, record_task, &w));
    EXPECT_TRUE(wait_ran(7));
    thread_pool_destroy(pool);
}

TEST_F(Pool, TasksQueuedBeforeDestroyStillRunAndLaterOnesAreRefused) {
    thread_pool_t *pool = thread_pool_init(1, 1);
    ASSERT_NE(nullptr, pool);
    int32_t v = 100;
    ASSERT_EQ(0, thread_pool_add_task(pool, gated_task, &v));
    ASSERT_TRUE(wait_waiting(1));
    for (int32_t i = 0; i < 5; i++) ASSERT_EQ(0, thread_pool_add_task(pool, record_task, &i));
    std::thread destroyer([&] { thread_pool_destroy(pool); });
    // destroy is now waiting for the held worker; the pool is stopping but not yet freed.
    ASSERT_TRUE(eventually([&] { return pool->stopping.load(); }));
    EXPECT_EQ(-1, thread_pool_add_task(pool, record_task, &v));
    open_gate();
    destroyer.join();
    EXPECT_EQ((std::vector<int32_t>{100, 0, 1, 2, 3, 4}), ran());
}

TEST_F(Pool, TheArgumentIsCopiedWhenTheTaskIsAdded) {
    thread_pool_t *pool = thread_pool_init(1, 1);
    ASSERT_NE(nullptr, pool);
    int32_t held = 1;
    ASSERT_EQ(0, thread_pool_add_task(pool, gated_task, &held));
    ASSERT_TRUE(wait_waiting(1));
    int32_t v = 7;
    ASSERT_EQ(0, thread_pool_add_task(pool, record_task, &v));
    v = 99;
    held = 98;
    open_gate();
    ASSERT_TRUE(wait_ran(2));
    EXPECT_EQ((std::vector<int32_t>{1, 7}), ran());
    thread_pool_destroy(pool);
}

TEST_F(Pool, DestroyOfAnIdlePoolIsPrompt) {
    // The reaper's one-second pause gives way to a stopping pool; this only checks that
    // destroy returns (a hang fails the test through its time-out).
    thread_pool_t *pool = thread_pool_init(2, 2);
    ASSERT_NE(nullptr, pool);
    ASSERT_TRUE(eventually([&] { return counts_of(pool).alive == 2; }));
    thread_pool_destroy(pool);
}

} // namespace
