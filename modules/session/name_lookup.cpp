// Host-name lookups on helper threads, waited for until a deadline (see name_lookup.h).
#include "modules/session/name_lookup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

struct name_lookups::job {
    std::string host;
    name_resolver resolver;
    pthread_t thread{};
    bool joined = false; // the table's own: only the table reads and writes it

    std::mutex m;
    std::condition_variable cv;
    // Written by the helper thread under m, once; read by the table after it has seen ended.
    bool ended = false;
    int rc = 0;
    std::vector<std::string> addresses;
    std::string error;
};

namespace {

// The helper thread: its argument is its own reference to the job, so the job outlives a table
// that gave it up.
void *lookup_main(void *arg) {
    std::unique_ptr<std::shared_ptr<name_lookups::job>> self(
        static_cast<std::shared_ptr<name_lookups::job> *>(arg));
    name_lookups::job &j = **self;
    std::vector<std::string> addresses;
    std::string error;
    int rc = j.resolver(j.host, &addresses, &error);
    {
        std::lock_guard<std::mutex> lock(j.m);
        j.rc = rc;
        j.addresses.swap(addresses);
        j.error.swap(error);
        j.ended = true;
    }
    j.cv.notify_all();
    return nullptr;
}

bool job_ended(name_lookups::job &j) {
    std::lock_guard<std::mutex> lock(j.m);
    return j.ended;
}

std::string errno_text(int e) {
    char buf[128];
    return strerror_r(e, buf, sizeof buf);
}

} // namespace

int name_resolve_system(const std::string &host, std::vector<std::string> *addresses, std::string *error) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        *error = rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc);
        return rc;
    }
    for (const struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
        if (a->ai_family == AF_INET) {
            const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(a->ai_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses->push_back(text);
        } else if (a->ai_family == AF_INET6) {
            const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(a->ai_addr);
            if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) continue;
            std::string address = text;
            // A link-local address keeps its interface.
            if (in6->sin6_scope_id != 0) address += "%" + std::to_string(in6->sin6_scope_id);
            addresses->push_back(address);
        }
    }
    freeaddrinfo(list);
    if (addresses->empty()) {
        *error = "no IPv4 or IPv6 address";
        return EAI_NODATA;
    }
    return 0;
}

bool name_is_numeric(const std::string &host) {
    if (host.empty()) return false;
    unsigned char bytes[16];
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return true;
    std::string address = host.substr(0, host.find('%'));
    if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) return true;
    // The other forms the resolver reads as addresses ("127.1"), without asking anyone.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
    freeaddrinfo(list);
    return true;
}

name_lookups::name_lookups(name_resolver resolver) : resolver_(std::move(resolver)) {}

name_lookups::~name_lookups() {
    for (const std::shared_ptr<job> &j : jobs_) {
        if (j->joined) continue;
        // One that has ended returns at once; one still in the resolver keeps its own reference
        // to the job and ends by itself.
        if (job_ended(*j)) pthread_join(j->thread, nullptr);
        else pthread_detach(j->thread);
    }
}

size_t name_lookups::in_flight() const {
    size_t n = 0;
    for (const std::shared_ptr<job> &j : jobs_)
        if (!j->joined) n++;
    return n;
}

void name_lookups::collect_ended(void) {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        job &j = **it;
        if (!j.joined && job_ended(j)) {
            pthread_join(j.thread, nullptr);
            j.joined = true;
        }
        // An answer is kept for the next call for its name; a failure is asked again then.
        if (j.joined && (j.rc != 0 || j.addresses.empty())) it = jobs_.erase(it);
        else ++it;
    }
}

name_lookup_result name_lookups::resolve(const std::string &host, int timeout_ms,
                                         std::vector<std::string> *addresses, std::string *error) {
    addresses->clear();
    error->clear();
    if (name_is_numeric(host)) {
        addresses->push_back(host);
        return name_lookup_done;
    }
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    collect_ended();
    std::shared_ptr<job> j;
    for (const std::shared_ptr<job> &k : jobs_)
        if (k->host == host) j = k;
    if (!j) {
        j = std::make_shared<job>();
        j->host = host;
        j->resolver = resolver_;
        std::unique_ptr<std::shared_ptr<job>> arg(new std::shared_ptr<job>(j));
        // The helper takes no signal: they are for the threads that expect them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        int rc = pthread_create(&j->thread, nullptr, lookup_main, arg.get());
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc != 0) {
            *error = "no thread for the lookup: " + errno_text(rc);
            return name_lookup_failed;
        }
        arg.release(); // the helper's now
        jobs_.push_back(j);
    }
    {
        std::unique_lock<std::mutex> lock(j->m);
        if (!j->cv.wait_until(lock, deadline, [&] { return j->ended; })) return name_lookup_timeout;
    }
    if (!j->joined) {
        pthread_join(j->thread, nullptr);
        j->joined = true;
    }
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), j), jobs_.end());
    if (j->rc == 0 && !j->addresses.empty()) {
        *addresses = j->addresses;
        return name_lookup_done;
    }
    *error = j->error.empty() ? "no address" : j->error;
    return name_lookup_failed;
}
