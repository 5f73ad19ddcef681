// The table of system calls, and the crash-safe file writes built on it.
#include "modules/runtime/sys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

int real_open(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }

const sys_calls k_real = {
    real_open, write, fsync, close, rename, link, posix_spawn, clock_gettime, nanosleep, clock_nanosleep,
};

std::atomic<const sys_calls *> s_calls{&k_real};

// Keeps errno across clean-up calls that may change it.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A file beside path with a name no other writer uses. The descriptor, or -1.
int open_temp(const std::string &path, mode_t mode, std::string *temp) {
    static std::atomic<unsigned> s_serial{0};
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; attempt++) {
        char tail[48];
        snprintf(tail, sizeof tail, ".%ld.%u.tmp", (long)getpid(), s_serial++);
        *temp = dir + "." + base + tail;
        int fd = sys().open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes the temporary file whole and flushes it; false (errno set) when any step fails.
bool fill_and_flush(int fd, const std::string &content, mode_t mode) {
    sys_fd file(fd);
    // The mode is set whatever the umask, since the file may hold a secret or must be readable.
    bool ok =
        fchmod(fd, mode) == 0 && sys_write_all(fd, content.data(), content.size()) && sys().fsync(fd) == 0;
    if (!ok) {
        errno_keeper keep;
        file.close_now();
        return false;
    }
    return file.close_now();
}

int flush_dir(const std::string &path) {
    sys_fd dir(sys().open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (dir.fd < 0) return -1;
    int rc = sys().fsync(dir.fd);
    errno_keeper keep;
    dir.close_now();
    return rc;
}

} // namespace

const sys_calls &sys(void) { return *s_calls.load(); }
const sys_calls &sys_defaults(void) { return k_real; }
void sys_set(const sys_calls *calls) { s_calls.store(calls ? calls : &k_real); }

int64_t sys_monotonic_us(void) {
    struct timespec ts = {0, 0};
    sys().clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t sys_monotonic_ms(void) { return sys_monotonic_us() / 1000; }

bool sys_write_all(int fd, const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = sys().write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

int sys_replace_file(const std::string &path, const std::string &content, mode_t mode) {
    std::string temp;
    int fd = open_temp(path, mode, &temp);
    if (fd < 0) return -1;
    if (!fill_and_flush(fd, content, mode) || sys().rename(temp.c_str(), path.c_str()) != 0) {
        errno_keeper keep;
        unlink(temp.c_str());
        return -2;
    }
    return flush_dir(path) == 0 ? 0 : -2;
}

int sys_create_file_once(const std::string &path, const std::string &content, mode_t mode) {
    std::string temp;
    int fd = open_temp(path, mode, &temp);
    if (fd < 0) return -1;
    int rc = 0;
    if (!fill_and_flush(fd, content, mode)) {
        rc = -1;
    } else if (sys().link(temp.c_str(), path.c_str()) != 0) {
        rc = errno == EEXIST ? 1 : -1;
    }
    {
        errno_keeper keep;
        unlink(temp.c_str());
    }
    if (rc != 0) return rc;
    return flush_dir(path) == 0 ? 0 : -1;
}
