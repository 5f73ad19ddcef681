// The probes' bookkeeping: which answer is the newest, how long the oldest unanswered probe
// waits, and when what arrives counts as late.
#include <gtest/gtest.h>

#include "modules/session/link_watch.h"

namespace {

const int64_t k_late = 800;

TEST(LinkWatch, NothingAnsweredIsLateAndNothingWaits) {
    link_watch w;
    EXPECT_TRUE(link_watch_late(&w, 0, k_late));
    EXPECT_EQ(link_watch_waiting_ms(&w, 1000), 0);
    EXPECT_FALSE(link_watch_answered(&w, 7, 10)); // never sent
    EXPECT_EQ(w.last_answer_ms, -1);
}

TEST(LinkWatch, AnAnswerClearsEveryOlderProbe) {
    link_watch w;
    ASSERT_TRUE(link_watch_sent(&w, 1, 0));
    ASSERT_TRUE(link_watch_sent(&w, 2, 200));
    ASSERT_TRUE(link_watch_sent(&w, 3, 400));
    EXPECT_EQ(link_watch_waiting_ms(&w, 450), 450);
    // The answer to 2 comes first: 1's was lost with its connection or never sent.
    ASSERT_TRUE(link_watch_answered(&w, 2, 460));
    EXPECT_EQ(w.answered_sent_ms, 200);
    EXPECT_EQ(w.last_answer_ms, 460);
    EXPECT_EQ(w.count, 1u);
    EXPECT_EQ(link_watch_waiting_ms(&w, 500), 100);
    EXPECT_FALSE(link_watch_answered(&w, 1, 470));
    ASSERT_TRUE(link_watch_answered(&w, 3, 480));
    EXPECT_EQ(link_watch_waiting_ms(&w, 500), 0);
    link_watch_reset(&w);
    EXPECT_TRUE(link_watch_late(&w, 500, k_late));
    EXPECT_EQ(w.count, 0u);
}

TEST(LinkWatch, InFlightIsBounded) {
    link_watch w;
    for (size_t i = 0; i < link_watch::k_max_in_flight; i++) ASSERT_TRUE(link_watch_sent(&w, (int)i, 0));
    EXPECT_FALSE(link_watch_sent(&w, 1000, 10));
    EXPECT_EQ(link_watch_waiting_ms(&w, 5000), 5000);
}

// Probes every 200 ms, answered after 50 ms, then a cut from 450 to 1650 ms: what arrives after
// the cut ahead of the answers to the probes sent in it is late; once a probe sent after the
// cut is answered, nothing is.
TEST(LinkWatch, WhatComesAheadOfTheAnswersAfterACutIsLate) {
    link_watch w;
    int mid = 0;
    for (int64_t t = 0; t <= 400; t += 200) {
        ASSERT_TRUE(link_watch_sent(&w, ++mid, t));
        ASSERT_TRUE(link_watch_answered(&w, mid, t + 50));
        EXPECT_FALSE(link_watch_late(&w, t + 60, k_late)) << t;
    }
    int first_in_cut = mid + 1;
    for (int64_t t = 600; t <= 1600; t += 200) ASSERT_TRUE(link_watch_sent(&w, ++mid, t));
    // Commands queued in the cut arrive from 1700 on, behind the answer to the probe of 400.
    struct {
        int64_t at;
        bool late;
    } const arrivals[] = {{1150, false}, {1201, true}, {1700, true}, {5000, true}};
    for (const auto &a : arrivals) EXPECT_EQ(link_watch_late(&w, a.at, k_late), a.late) << a.at;
    EXPECT_EQ(link_watch_waiting_ms(&w, 1700), 1100);
    // The answer to the first probe of the cut leaves the link late (it is 1200 ms old) ...
    ASSERT_TRUE(link_watch_answered(&w, first_in_cut, 1710));
    EXPECT_TRUE(link_watch_late(&w, 1720, k_late));
    // ... the answer to the last one does not.
    ASSERT_TRUE(link_watch_answered(&w, mid, 1730));
    EXPECT_FALSE(link_watch_late(&w, 1740, k_late));
    EXPECT_EQ(link_watch_waiting_ms(&w, 1740), 0);
}

} // namespace
