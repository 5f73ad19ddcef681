// The system calls whose failures matter (files, children, the clock and sleeps) go through one
// table, so that a test can make any of them fail or change the time it sees, in one place
// (the table's replacement is in testing.h).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <string>

struct sys_calls {
    int (*open)(const char *path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void *buf, size_t count);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char *from, const char *to);
    int (*link)(const char *from, const char *to);
    // posix_spawn's contract: 0, or an error number.
    int (*spawn)(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[]);
    int (*clock_gettime)(clockid_t clock, struct timespec *ts);
    int (*nanosleep)(const struct timespec *span, struct timespec *left);
    // clock_nanosleep's contract: 0, or an error number.
    int (*clock_nanosleep)(clockid_t clock, int flags, const struct timespec *until, struct timespec *left);
};

// The table in force (the real calls unless a test put its own in force). Callers go through it
// for every call listed above.
const sys_calls &sys(void);

// Owns a descriptor opened through the table, and closes it through the table.
struct sys_fd {
    int fd;
    explicit sys_fd(int f = -1) : fd(f) {}
    ~sys_fd() {
        if (fd >= 0) sys().close(fd);
    }
    sys_fd(const sys_fd &) = delete;
    sys_fd &operator=(const sys_fd &) = delete;
    // Closes it now; false (errno set) when the close reports an error, as a late write error.
    bool close_now() {
        int f = fd;
        fd = -1;
        return f < 0 || sys().close(f) == 0;
    }
};

// Monotonic milliseconds and microseconds through the table's clock.
int64_t sys_monotonic_ms(void);
int64_t sys_monotonic_us(void);

// Writes a whole file so that a crash leaves either the old content or the new, never a part:
// a new file beside it (created with mode), every byte written, flushed to disk, renamed over the
// old one, and the directory flushed. 0; -1 (errno set) when the new file cannot be created; -2
// (errno set) when writing, flushing or renaming it failed. On failure the old file is unchanged
// and nothing is left behind, except when only the final flush of the directory failed.
int sys_replace_file(const std::string &path, const std::string &content, mode_t mode);
// Creates path with this content only when nothing of that name exists: written in full and
// flushed under a temporary name first, then linked into place. 0; 1 when the name is taken;
// -1 with errno set on any other failure (nothing is left behind).
int sys_create_file_once(const std::string &path, const std::string &content, mode_t mode);
// Writes every byte (a short write is resumed); false on failure.
bool sys_write_all(int fd, const char *data, size_t size);
