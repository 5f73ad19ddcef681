// The probes in flight and the newest answer (see link_watch.h).
#include "modules/session/link_watch.h"

void link_watch_reset(link_watch *w) { *w = link_watch(); }

bool link_watch_sent(link_watch *w, int mid, int64_t now_ms) {
    if (w->count == link_watch::k_max_in_flight) return false;
    w->in_flight[w->count++] = {mid, now_ms};
    return true;
}

bool link_watch_answered(link_watch *w, int mid, int64_t now_ms) {
    size_t i = 0;
    while (i < w->count && w->in_flight[i].mid != mid) i++;
    if (i == w->count) return false;
    if (w->in_flight[i].sent_ms > w->answered_sent_ms) w->answered_sent_ms = w->in_flight[i].sent_ms;
    w->last_answer_ms = now_ms;
    // Answers come in order: whatever was sent before this probe is answered or never will be.
    size_t left = w->count - (i + 1);
    for (size_t k = 0; k < left; k++) w->in_flight[k] = w->in_flight[i + 1 + k];
    w->count = left;
    return true;
}

int64_t link_watch_waiting_ms(const link_watch *w, int64_t now_ms) {
    if (w->count == 0) return 0;
    int64_t waited = now_ms - w->in_flight[0].sent_ms;
    return waited > 0 ? waited : 0;
}

bool link_watch_late(const link_watch *w, int64_t now_ms, int64_t late_ms) {
    return w->answered_sent_ms < 0 || now_ms - w->answered_sent_ms > late_ms;
}
