// A car 0101 left without commands: the watchdog's stop sequence in the board trace of the
// running controller, about every 100 ms from about half a second after the threads start.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/vehicle_test.h"

namespace {

struct trace_call {
    int64_t t_ns;
    std::string text; // "pwmWrite 21 75"
};

// Output calls of the trace, without the alarm outputs (16, 20, 22), which stops leave alone.
std::vector<trace_call> output_calls(const std::vector<std::string> &lines) {
    std::vector<trace_call> out;
    for (const std::string &line : lines) {
        std::istringstream in(line);
        trace_call c;
        std::string name;
        int pin;
        if (!(in >> c.t_ns >> name >> pin)) continue;
        if (name != "pwmWrite" && name != "digitalWrite") continue;
        if (pin == 16 || pin == 20 || pin == 22) continue;
        c.text = line.substr(line.find(' ') + 1);
        out.push_back(c);
    }
    return out;
}

const std::vector<std::string> k_stop = {
    "pwmWrite 21 75",    "pwmWrite 2 75",     "digitalWrite 5 0",  "digitalWrite 6 0",
    "digitalWrite 7 0",  "digitalWrite 10 0", "digitalWrite 23 0", "digitalWrite 24 0",
    "digitalWrite 25 0", "digitalWrite 26 0", "digitalWrite 27 0",
};

// Start times of the complete stop sequences found in calls, from index from on.
std::vector<int64_t> stop_times(const std::vector<trace_call> &calls, size_t from) {
    std::vector<int64_t> starts;
    for (size_t i = from; i + k_stop.size() <= calls.size(); i++) {
        bool match = true;
        for (size_t k = 0; k < k_stop.size() && match; k++) match = calls[i + k].text == k_stop[k];
        if (!match) continue;
        starts.push_back(calls[i].t_ns);
        i += k_stop.size() - 1;
    }
    return starts;
}

TEST(MotionProcess, IdleCar0101IsStoppedRepeatedlyByTheWatchdog) {
    controller_options opts;
    opts.device_id = std::string("AB0101CDEFGH12\n");
    controller_process ctl(opts);
    ASSERT_TRUE(ctl.start());
    // Ten stop sequences after the set-up.
    std::vector<trace_call> calls;
    size_t after_init = 0;
    bool seen = controller_process::wait_until(
        [&] {
            calls = output_calls(ctl.trace_lines());
            // device_init: the twelve outputs driven low, then the neutral writes 75, 75.
            after_init = 0;
            for (size_t i = 0; i + 1 < calls.size(); i++) {
                if (calls[i].text == "pwmWrite 21 75" && calls[i + 1].text == "pwmWrite 2 75") {
                    after_init = i + 2;
                    break;
                }
            }
            return after_init > 0 && stop_times(calls, after_init).size() >= 10;
        },
        20000);
    ASSERT_TRUE(seen) << "trace has " << calls.size() << " output calls";
    // The set-up drives the nine non-alarm outputs low, then writes neutral.
    ASSERT_EQ(11u, after_init);
    EXPECT_EQ("digitalWrite 5 0", calls[0].text);

    const int64_t init_ns = calls[after_init - 1].t_ns;
    std::vector<int64_t> stops = stop_times(calls, after_init);
    // Nothing but stop sequences between the set-up and the last whole stop seen (the trace was
    // read while the watchdog went on: its last sequence may be half written).
    size_t whole = after_init + stops.size() * k_stop.size();
    ASSERT_LE(whole, calls.size());
    EXPECT_LT(calls.size() - whole, k_stop.size());
    for (size_t i = after_init; i < calls.size(); i++)
        EXPECT_EQ(calls[i].text, k_stop[(i - after_init) % k_stop.size()]) << i;
    // Five 100 ms ticks pass before the first stop (after the shortened start-up pause).
    EXPECT_GE(stops[0] - init_ns, 450 * 1000000LL);
    EXPECT_LT(stops[0] - init_ns, 10000 * 1000000LL);
    // Then one stop per tick: never faster than the tick, and about 100 ms on average.
    expect_stops_no_faster_than_the_period(stops);
    int64_t mean = (stops.back() - stops.front()) / (int64_t)(stops.size() - 1);
    EXPECT_LT(mean, 1000 * 1000000LL);
    ctl.stop();
}

} // namespace
