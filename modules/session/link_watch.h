// What the session knows of its link from the broker's answers to its probes. The broker answers
// a probe on the same connection, behind every message it had queued for the vehicle before the
// probe reached it, so the newest answer bounds the age of what follows it in the stream.
#pragma once

#include <cstddef>
#include <cstdint>

// Times are milliseconds on one monotonic clock.
struct link_watch {
    static const size_t k_max_in_flight = 64;
    struct probe {
        int mid;
        int64_t sent_ms;
    };
    probe in_flight[k_max_in_flight]; // oldest first
    size_t count = 0;
    int64_t answered_sent_ms = -1; // send time of the newest answered probe; -1: none this session
    int64_t last_answer_ms = -1;   // when the newest answer arrived; -1: none this session
};

// A new connection: nothing in flight, nothing answered.
void link_watch_reset(link_watch *w);
// A probe went out. False (and nothing noted) when too many are in flight already.
bool link_watch_sent(link_watch *w, int mid, int64_t now_ms);
// The answer to probe mid arrived; answers to probes sent before it are taken as lost. False when
// mid is not in flight.
bool link_watch_answered(link_watch *w, int mid, int64_t now_ms);
// How long the oldest unanswered probe has waited; 0 when none waits.
int64_t link_watch_waiting_ms(const link_watch *w, int64_t now_ms);
// True when what arrives now may have waited longer than late_ms on the way: no probe was
// answered yet, or the newest answered one was sent more than late_ms ago.
bool link_watch_late(const link_watch *w, int64_t now_ms, int64_t late_ms);
