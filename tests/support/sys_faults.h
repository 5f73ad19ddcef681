// Fault injection through the system-call table: while a sys_faults lives, chosen calls fail
// with a chosen error (from their n-th call on), and the monotonic clock can run faster, so a
// time limit of seconds passes in a fraction of one. One at a time per process.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "modules/runtime/sys.h"
#include "modules/runtime/testing.h"

enum sys_fault_call {
    SYS_F_OPEN,
    SYS_F_WRITE,
    SYS_F_FSYNC,
    SYS_F_CLOSE,
    SYS_F_RENAME,
    SYS_F_LINK,
    SYS_F_SPAWN,
    SYS_F_COUNT
};

class sys_faults {
  public:
    sys_faults() {
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            fault_state &st = state();
            for (int i = 0; i < SYS_F_COUNT; i++) {
                st.armed[i] = false;
                st.skip[i] = 0;
                st.count[i] = 0;
                st.error[i] = 0;
            }
            st.short_writes = false;
            st.clock_speed = 1;
        }
        table_ = sys_defaults();
        table_.open = [](const char *p, int f, mode_t m) {
            return hit(SYS_F_OPEN) ? fail<int>(SYS_F_OPEN) : sys_defaults().open(p, f, m);
        };
        table_.write = [](int fd, const void *b, size_t n) {
            if (hit(SYS_F_WRITE)) return fail<ssize_t>(SYS_F_WRITE);
            // A short write, when asked for, hands over at most one byte at a time.
            return sys_defaults().write(fd, b, state().short_writes && n > 1 ? 1 : n);
        };
        table_.fsync = [](int fd) {
            return hit(SYS_F_FSYNC) ? fail<int>(SYS_F_FSYNC) : sys_defaults().fsync(fd);
        };
        table_.close = [](int fd) {
            if (!hit(SYS_F_CLOSE)) return sys_defaults().close(fd);
            sys_defaults().close(fd); // the descriptor is gone either way, as with a real close
            return fail<int>(SYS_F_CLOSE);
        };
        table_.rename = [](const char *a, const char *b) {
            return hit(SYS_F_RENAME) ? fail<int>(SYS_F_RENAME) : sys_defaults().rename(a, b);
        };
        table_.link = [](const char *a, const char *b) {
            return hit(SYS_F_LINK) ? fail<int>(SYS_F_LINK) : sys_defaults().link(a, b);
        };
        table_.spawn = [](pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                          const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
            if (hit(SYS_F_SPAWN)) return state().error[SYS_F_SPAWN].load();
            return sys_defaults().spawn(pid, path, fa, attr, argv, envp);
        };
        table_.clock_gettime = [](clockid_t clock, struct timespec *ts) {
            int rc = sys_defaults().clock_gettime(clock, ts);
            int64_t speed = state().clock_speed;
            if (rc == 0 && clock == CLOCK_MONOTONIC && speed > 1) {
                int64_t ns = ((int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec) * speed;
                ts->tv_sec = (time_t)(ns / 1000000000);
                ts->tv_nsec = (long)(ns % 1000000000);
            }
            return rc;
        };
        sys_set(&table_);
    }
    ~sys_faults() { sys_set(nullptr); }
    sys_faults(const sys_faults &) = delete;
    sys_faults &operator=(const sys_faults &) = delete;

    // Calls of `which` after the first `skip` fail with `error`.
    void fail(sys_fault_call which, int error, int skip = 0) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().armed[which] = true;
        state().skip[which] = skip;
        state().error[which] = error;
    }
    // Writes hand over one byte at a time (a disk that is nearly full, a signal).
    void short_writes() { state().short_writes = true; }
    // The monotonic clock runs `speed` times as fast as the real one.
    void clock_speed(int64_t speed) { state().clock_speed = speed; }
    // How many calls of `which` were made (failed or not).
    int calls(sys_fault_call which) const {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().count[which];
    }

  private:
    struct fault_state {
        std::mutex mutex;
        bool armed[SYS_F_COUNT];
        int skip[SYS_F_COUNT];
        int count[SYS_F_COUNT];
        std::atomic<int> error[SYS_F_COUNT];
        std::atomic<bool> short_writes{false};
        std::atomic<int64_t> clock_speed{1};
    };
    static fault_state &state() {
        static fault_state s;
        return s;
    }
    static bool hit(sys_fault_call which) {
        std::lock_guard<std::mutex> lock(state().mutex);
        int n = state().count[which]++;
        return state().armed[which] && n >= state().skip[which];
    }
    template <typename T>
    static T fail(sys_fault_call which) {
        errno = state().error[which];
        return (T)-1;
    }
    sys_calls table_;
};
