// Broker host names resolved within a time limit. The resolver (getaddrinfo) cannot be stopped
// once it runs: with a silent DNS server it waits out every time-out of resolv.conf, tens of
// seconds. Each lookup therefore runs on a helper thread of its own and the caller waits for it
// only until its deadline. A lookup that outlives the wait stays in flight, owned by its table:
// the next wait for the same name takes it up again instead of starting another (so a table holds
// at most one thread per name), a finished one is joined, and a table that goes while one still
// runs leaves it detached with its own reference to everything it writes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Resolves host to numeric addresses, in the resolver's order. Returns 0, or non-zero with the
// resolver's message in *error. Runs on a helper thread.
using name_resolver =
    std::function<int(const std::string &host, std::vector<std::string> *addresses, std::string *error)>;

// getaddrinfo for TCP, any address family; the addresses as inet_ntop writes them.
int name_resolve_system(const std::string &host, std::vector<std::string> *addresses, std::string *error);

// True when host is an IPv4 or IPv6 address (with an optional zone), which needs no lookup.
bool name_is_numeric(const std::string &host);

enum name_lookup_result {
    name_lookup_done = 0,    // *addresses holds at least one address
    name_lookup_failed = 1,  // the resolver's (or the thread's) error in *error
    name_lookup_timeout = 2, // no answer before the deadline; the lookup goes on
};

class name_lookups {
  public:
    explicit name_lookups(name_resolver resolver = name_resolve_system);
    ~name_lookups(); // joins the lookups that have ended, detaches those still running
    name_lookups(const name_lookups &) = delete;
    name_lookups &operator=(const name_lookups &) = delete;

    // The addresses of host, waiting at most timeout_ms (0 or less: only a lookup that has already
    // answered counts). A numeric host is its own address, without a lookup. A lookup that failed
    // is not kept: the next call asks the resolver again; one that answered after its caller gave
    // up is taken by the next call for that name.
    name_lookup_result resolve(const std::string &host, int timeout_ms, std::vector<std::string> *addresses,
                               std::string *error);
    // Helper threads not joined yet: still in the resolver, or ended and not collected.
    size_t in_flight() const;
    // Lookups held: those in flight and answers kept for their name's next call.
    size_t held() const { return jobs_.size(); }

    struct job;

  private:
    void collect_ended(void);

    name_resolver resolver_;
    std::vector<std::shared_ptr<job>> jobs_;
};
