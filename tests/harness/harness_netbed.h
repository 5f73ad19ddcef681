// A network test bed: the broker's side and each vehicle in network namespaces of their own, one
// veth pair per vehicle with addresses from 192.0.2.0/24 that exist only on that pair. A link can
// be cut and mended (nftables drops everything both ways in the vehicle's namespace, nobody gets
// an error), lose packets (nftables' numgen), leave DNS unanswered, delay them with jitter (vde2's wirefilter
// between two taps), and the vehicle can move to another address. Everything it makes is removed when it
// goes, when the process is ended by SIGINT, SIGTERM or SIGHUP, and (names left by a process
// that died otherwise) by the next bed's sweep. Needs root.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/harness/harness_process.h"
#include "tests/harness/harness_scratch_dir.h"

// Moves the calling thread into a network namespace (a path such as /run/netns/NAME) and back
// to the one it was in when the holder goes. Children the thread starts meanwhile live there.
class harness_netns_scope {
  public:
    explicit harness_netns_scope(const std::string &ns_path);
    ~harness_netns_scope();
    harness_netns_scope(const harness_netns_scope &) = delete;
    harness_netns_scope &operator=(const harness_netns_scope &) = delete;
    bool ok() const { return ok_; }

  private:
    int back_ = -1;
    bool ok_ = false;
};

struct harness_netbed_link {
    int delay_ms = 0;  // one way, each direction; 0: no delay (no vde2 in the path)
    int jitter_ms = 0; // +- around delay_ms
};

class harness_netbed {
  public:
    harness_netbed();
    ~harness_netbed(); // removes every namespace, link, rule and process it made
    harness_netbed(const harness_netbed &) = delete;
    harness_netbed &operator=(const harness_netbed &) = delete;

    // Empty when a bed can run here; otherwise why not (not root, a program missing).
    static std::string unavailable(bool with_delay);

    // Makes the broker's namespace and moves the calling thread into it for the bed's life: the
    // brokers, apps and programs this thread starts are on the broker's side. False with error().
    bool start();
    // A vehicle's namespace and its link; its index (0, 1, ...), or -1 with error().
    int add_vehicle(const harness_netbed_link &link = harness_netbed_link());

    // /run/netns/NAME of vehicle i, for harness_netns_scope and harness_controller's netns_path.
    std::string vehicle_ns_path(int i) const;
    std::string broker_address(int i) const;  // the broker's side of link i
    std::string vehicle_address(int i) const; // the vehicle's address now

    bool cut(int i);                   // drop every packet of link i, both ways
    bool mend(int i);                  // take the cut away (loss stays)
    bool set_loss(int i, int percent); // each packet dropped with this chance, both ways
    // The vehicle takes the other of its two addresses (roaming to a new access point).
    bool move(int i);
    // Every DNS packet the vehicle sends (UDP and TCP, port 53) is dropped: a resolver at the
    // broker's address of link i, named in a resolv.conf the vehicle alone sees (see
    // harness_controller_options::bind_files), never answers, as a silent DNS server would not.
    bool silence_dns(int i);

    const std::string &error() const { return error_; }
    const std::string &dir() const { return dir_; }

  private:
    struct vehicle {
        std::string ns;
        harness_netbed_link link;
        bool cut = false;
        int loss = 0;
        bool dns_silent = false;
        int address_index = 0; // 0 or 1
        std::unique_ptr<harness_child> vde_switch, wirefilter;
        // Their standard input, kept open: both end on end of input.
        int switch_stdin = -1, wirefilter_stdin = -1;
    };
    bool fail(const std::string &why);
    bool ip(const std::vector<std::string> &args);
    bool apply_rules(int i);
    bool add_delay(int i);
    void remove_all();

    std::unique_ptr<harness_scratch_dir> scratch_;
    std::string dir_, error_, prefix_, broker_ns_;
    std::unique_ptr<harness_netns_scope> inside_;
    std::vector<std::unique_ptr<vehicle>> vehicles_;
};
