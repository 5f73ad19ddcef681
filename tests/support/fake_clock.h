// The monotonic clock of the system-call table held by a test: while a fake_clock lives, every
// CLOCK_MONOTONIC reading through the table gives the time the test set, and the time moves only
// when the test moves it. The wall clock and every sleep stay real. One at a time per process.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/runtime/sys.h"
#include "modules/runtime/testing.h"

class fake_clock {
  public:
    explicit fake_clock(int64_t start_ms = 1000000) {
        now_ns().store(start_ms * 1000000);
        table_ = sys_defaults();
        table_.clock_gettime = [](clockid_t clock, struct timespec *ts) {
            if (clock != CLOCK_MONOTONIC) return sys_defaults().clock_gettime(clock, ts);
            int64_t ns = now_ns().load();
            ts->tv_sec = (time_t)(ns / 1000000000);
            ts->tv_nsec = (long)(ns % 1000000000);
            return 0;
        };
        sys_set(&table_);
    }
    ~fake_clock() { sys_set(nullptr); }
    fake_clock(const fake_clock &) = delete;
    fake_clock &operator=(const fake_clock &) = delete;

    int64_t now_ms() const { return now_ns().load() / 1000000; }
    void set_ms(int64_t ms) { now_ns().store(ms * 1000000); }
    void advance_ms(int64_t ms) { now_ns().fetch_add(ms * 1000000); }

  private:
    static std::atomic<int64_t> &now_ns() {
        static std::atomic<int64_t> s_now{0};
        return s_now;
    }
    sys_calls table_;
};
