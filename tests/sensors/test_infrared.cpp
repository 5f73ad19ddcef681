// The infrared link: text to codes, the sender's frame timings in the trace, refusals, and
// frames sent on pin 25 received on pin 6 across the simulated board's loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/runtime/sys.h"
#include "modules/runtime/testing.h"
#include "modules/sensors/sensors.h"
#include "platform/wiringpi/sim_board.h"
#include "platform/wiringpi/wiringPi.h"
#include "tests/harness/harness_poll.h"

namespace {

// The link's clock and sleep for a test: a microsecond clock and wait of the test's own put in
// the system-call table (null: the real ones again).
std::atomic<int64_t (*)(void)> g_link_now{nullptr};
std::atomic<void (*)(int)> g_link_wait{nullptr};
sys_calls g_link_calls;

int link_clock(clockid_t clock, struct timespec *ts) {
    if (clock != CLOCK_MONOTONIC) return sys_defaults().clock_gettime(clock, ts);
    int64_t us = g_link_now.load()();
    ts->tv_sec = (time_t)(us / 1000000);
    ts->tv_nsec = (long)(us % 1000000) * 1000;
    return 0;
}
int link_sleep(const struct timespec *span, struct timespec *) {
    g_link_wait.load()((int)((int64_t)span->tv_sec * 1000000 + span->tv_nsec / 1000));
    return 0;
}
void use_link_timer(int64_t (*now_us)(void), void (*wait_us)(int us)) {
    if (!now_us) {
        sys_set(nullptr);
        return;
    }
    g_link_now = now_us;
    g_link_wait = wait_us;
    g_link_calls = sys_defaults();
    g_link_calls.clock_gettime = link_clock;
    g_link_calls.nanosleep = link_sleep;
    sys_set(&g_link_calls);
}

// The sender on a clock that advances by exactly what it waits, each wait made through the
// board's traced microsecond delay: the trace then holds the frame's nominal timings.
std::atomic<int64_t> g_virtual_us{0};
int64_t virtual_now(void) { return g_virtual_us.load(); }
void traced_wait(int us) {
    delayMicroseconds((unsigned)us);
    g_virtual_us += us;
}

class Infrared : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_devices_install();
        sim_board_reset();
        infrared_Init();
    }
    void TearDown() override {
        use_link_timer(nullptr, nullptr);
        sim_ir_join(false);
        sim_set_input_level(6, 1);
    }
};

TEST(InfraredText, PaddedToSixteenDigitsAndSplitInTwoCodes) {
    const struct {
        const char *text;
        uint32_t high, low;
    } cases[] = {
        {"1FE807F", 0x00000000, 0x01FE807F},
        {"00FF00FF20DF10EF", 0x00FF00FF, 0x20DF10EF},
        {"AbC", 0x0, 0xABC},
        {"", 0x0, 0x0},
        {"ffffffffffffffff", 0xFFFFFFFF, 0xFFFFFFFF},
        {"123456789", 0x1, 0x23456789},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t codes[2] = {7, 7};
        int count = -1;
        EXPECT_EQ(pad_and_convert(c.text, codes, &count), IR_OK);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(codes[0], c.high);
        EXPECT_EQ(codes[1], c.low);
    }
}

TEST(InfraredText, RefusesLongTextsAndNonHexCharacters) {
    const struct {
        const char *text;
        int rc;
    } cases[] = {
        {"00FF00FF20DF10EF0", IR_ERR_TOO_LONG},
        {"12G4", IR_ERR_NOT_HEX},
        {"0x12", IR_ERR_NOT_HEX},
        {" 12", IR_ERR_NOT_HEX},
        {"12\n", IR_ERR_NOT_HEX},
        {"\xC3\xA9", IR_ERR_NOT_HEX},
        {nullptr, IR_ERR_NOT_HEX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        uint32_t codes[2];
        int count = -1;
        EXPECT_EQ(pad_and_convert(c.text, codes, &count), c.rc);
        EXPECT_EQ(count, 0);
        sim_trace_clear();
        EXPECT_EQ(sendHexString(c.text), c.rc);
        EXPECT_TRUE(sim_trace().empty()) << "nothing is sent";
    }
}

// Decodes the frames of a trace of pin 25 writes and waits: checks every timing on the way.
std::vector<uint32_t> frames_in_trace(const std::vector<sim_call> &trace) {
    std::vector<std::pair<int, int>> steps; // (level written, wait after it)
    for (size_t i = 0; i < trace.size(); i++) {
        std::string n = trace[i].name;
        if (n == "digitalWrite") {
            EXPECT_EQ(trace[i].args[0], 25);
            steps.push_back({trace[i].args[1], -1});
        } else if (n == "delayMicroseconds") {
            EXPECT_FALSE(steps.empty());
            if (steps.empty()) continue;
            EXPECT_EQ(steps.back().second, -1) << "one wait after each write";
            steps.back().second = trace[i].args[0];
        }
    }
    std::vector<uint32_t> codes;
    const size_t frame = 2 + 64 + 2;
    EXPECT_EQ(steps.size() % frame, 0u);
    for (size_t f = 0; f + frame <= steps.size(); f += frame) {
        const std::pair<int, int> *s = &steps[f];
        EXPECT_EQ(s[0], std::make_pair(1, 9000));
        EXPECT_EQ(s[1], std::make_pair(0, 4500));
        uint32_t code = 0;
        for (int bit = 0; bit < 32; bit++) {
            EXPECT_EQ(s[2 + 2 * bit], std::make_pair(1, 560));
            EXPECT_EQ(s[3 + 2 * bit].first, 0);
            int space = s[3 + 2 * bit].second;
            EXPECT_TRUE(space == 560 || space == 1690) << space;
            code = code << 1 | (space == 1690 ? 1u : 0u);
        }
        EXPECT_EQ(s[66], std::make_pair(1, 560)) << "closing mark";
        EXPECT_EQ(s[67], std::make_pair(0, 500000)) << "pause with the transmitter off";
        codes.push_back(code);
    }
    return codes;
}

TEST_F(Infrared, SenderTimingsInTheTrace) {
    use_link_timer(virtual_now, traced_wait);
    sim_trace_clear();
    sendNEC(0x80000000);
    std::vector<sim_call> trace = sim_trace();
    EXPECT_EQ(frames_in_trace(trace), std::vector<uint32_t>{0x80000000});
    ASSERT_GT(trace.size(), 7u);
    EXPECT_EQ(trace[7].args[0], 1690) << "space after the first bit's mark";
}

TEST_F(Infrared, ShortTextSendsAnAllZeroFrameFirst) {
    use_link_timer(virtual_now, traced_wait);
    sim_trace_clear();
    EXPECT_EQ(sendHexString("1FE807F"), IR_OK);
    EXPECT_EQ(frames_in_trace(sim_trace()), (std::vector<uint32_t>{0x00000000, 0x01FE807F}));
}

// Waits until the receiver polls pin 6, so that it sees the sender's frames from their start.
bool receiver_listening() {
    return harness_wait_until(
        [] {
            for (const sim_call &c : sim_trace())
                if (std::string(c.name) == "digitalRead" && c.args[0] == 6) return true;
            return false;
        },
        10000, 10);
}

// A loaded machine can hold the sending or the receiving thread up long enough to spoil a
// frame. A transfer that gets the codes across passes; one that does not is judged only when its
// own trace shows it ran in time: each sender edge
// within SENDER_SPREAD_MAX_NS of the frame's grid, and any two consecutive gaps between the
// receiver's polls together within POLL_WINDOW_MAX_NS (a poll's time stamp lies between its
// read and the next one). That keeps every edge estimate well inside the decoder's margin of
// 565 us. A test whose attempts all failed late is skipped, not judged.
constexpr int ATTEMPTS = 3;
constexpr int64_t SENDER_SPREAD_MAX_NS = 200000;
constexpr int64_t POLL_WINDOW_MAX_NS = 300000;

// Whether the transfer recorded in trace ran in time (see above).
bool transfer_in_time(const std::vector<sim_call> &trace) {
    // The frames' nominal offsets, in the order the sender writes pin 25.
    std::vector<int64_t> edges_ns, reads_ns;
    for (const sim_call &c : trace) {
        std::string n = c.name;
        if (n == "digitalWrite" && c.args[0] == 25) edges_ns.push_back(c.t_ns);
        if (n == "digitalRead" && c.args[0] == 6) reads_ns.push_back(c.t_ns);
    }
    const size_t frame = 2 + 64 + 2;
    if (edges_ns.empty() || edges_ns.size() % frame != 0) return false;
    for (size_t f = 0; f < edges_ns.size(); f += frame) {
        // Offsets on the grid; the code's bits do not matter for the spread, only the lengths
        // the sender waited, which are the differences of the nominal offsets.
        int64_t lo = INT64_MAX, hi = INT64_MIN, nominal = 0;
        for (size_t i = 0; i < frame; i++) {
            int64_t off = edges_ns[f + i] - nominal;
            lo = std::min(lo, off);
            hi = std::max(hi, off);
            if (i + 1 < frame) {
                int64_t next_ns = edges_ns[f + i + 1] - edges_ns[f + i];
                // Marks are 9000 or 560 us; spaces 4500, 1690 or 560: take the nearest length.
                static const int64_t lengths_us[] = {9000, 4500, 1690, 560};
                int64_t best = lengths_us[0];
                for (int64_t l : lengths_us)
                    if (std::llabs(next_ns - l * 1000) < std::llabs(next_ns - best * 1000)) best = l;
                nominal += best * 1000;
            }
        }
        if (hi - lo > SENDER_SPREAD_MAX_NS) return false;
        // The receiver's polls while this frame was on the line.
        int64_t from = edges_ns[f], to = edges_ns[f + frame - 1];
        for (size_t i = 1; i + 1 < reads_ns.size(); i++) {
            if (reads_ns[i + 1] < from || reads_ns[i - 1] > to) continue;
            if (reads_ns[i + 1] - reads_ns[i - 1] > POLL_WINDOW_MAX_NS) return false;
        }
    }
    return true;
}

// Sends text while `receive` runs on its own thread, listening before the first frame goes out.
// Its result, and in *in_time whether the run was timely enough to be judged.
int loopback_transfer(const char *text, const std::function<int()> &receive, bool *in_time) {
    std::atomic<int> rc{1};
    sim_trace_clear();
    std::thread receiver([&] { rc = receive(); });
    bool listening = receiver_listening();
    if (listening) {
        EXPECT_EQ(sendHexString(text), IR_OK);
    }
    receiver.join();
    EXPECT_TRUE(listening);
    *in_time = listening && transfer_in_time(sim_trace());
    if (!listening || rc != IR_OK)
        fprintf(stderr, "transfer of %s: listening %d, in time %d, result %d\n", text, listening, *in_time,
                rc.load());
    return rc;
}

TEST_F(Infrared, FramesCrossTheLoopback) {
    sim_ir_join(true);
    const struct {
        const char *text;
        uint32_t high, low;
    } cases[] = {
        {"00FF00FF20DF10EF", 0x00FF00FF, 0x20DF10EF},
        {"80000001FFFFFFFE", 0x80000001, 0xFFFFFFFE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t codes[2] = {0, 0};
        int rc = 1;
        bool judged = false;
        for (int attempt = 0; attempt < ATTEMPTS && !judged; attempt++) {
            codes[0] = codes[1] = 0;
            bool in_time = false;
            rc = loopback_transfer(
                c.text, [&] { return infrared_receive(codes, 2, 5000); }, &in_time);
            judged = in_time || (rc == IR_OK && codes[0] == c.high && codes[1] == c.low);
        }
        if (!judged) GTEST_SKIP() << "every attempt failed too late on this machine to be judged";
        EXPECT_EQ(rc, IR_OK);
        EXPECT_EQ(codes[0], c.high);
        EXPECT_EQ(codes[1], c.low);
    }
}

TEST_F(Infrared, ReceivedCodesArePrintedOnOneLine) {
    sim_ir_join(true);
    std::string out;
    int rc = 1;
    bool judged = false;
    for (int attempt = 0; attempt < ATTEMPTS && !judged; attempt++) {
        testing::internal::CaptureStdout();
        bool in_time = false;
        rc = loopback_transfer(
            "1FE807F", [] { return receiveNEC_Multi(2); }, &in_time);
        out = testing::internal::GetCapturedStdout();
        judged = in_time || (rc == IR_OK && out == "Received HEX: 0000000001FE807F\n");
    }
    if (!judged) GTEST_SKIP() << "every attempt failed too late on this machine to be judged";
    EXPECT_EQ(rc, IR_OK);
    EXPECT_EQ(out, "Received HEX: 0000000001FE807F\n");
}

// The whole link on a virtual microsecond clock: the sender's frames are recorded as edges in
// virtual time, then replayed on pin 6 (active low) while the receiver polls. Every wait ends
// late by a fixed pattern, so late wake-ups are tested without depending on this machine.
struct virtual_link {
    static int64_t now;
    static std::vector<std::pair<int64_t, int>> edges; // (time, transmitter level)
    static std::vector<int> late_us;                   // lateness of successive waits, repeating
    static size_t waits;

    static int64_t clock() { return now; }
    static void advance(int us) { now += us + (late_us.empty() ? 0 : late_us[waits++ % late_us.size()]); }
    // The sender's wait: its last write began at the current time.
    static void send_wait(int us) {
        int level = sim_pin(25).level;
        if (edges.empty() || edges.back().second != level) edges.push_back({now, level});
        advance(us);
    }
    static int transmitter_at(int64_t t) {
        int level = 0;
        for (const auto &e : edges)
            if (e.first <= t) level = e.second;
        return level;
    }
    static void show_line() { sim_set_input_level(6, transmitter_at(now) ? 0 : 1); }
    static void receive_wait(int us) {
        advance(us);
        show_line();
    }

    // Records the frames of text, each wait of the sender late by the pattern sender_late.
    static void send(const char *text, const std::vector<int> &sender_late) {
        now = 1000000;
        edges.clear();
        late_us = sender_late;
        waits = 0;
        use_link_timer(clock, send_wait);
        EXPECT_EQ(sendHexString(text), IR_OK);
    }
    // Receives count codes from the recorded frames, starting 3 ms before the first edge.
    static int receive(uint32_t *codes, int count, const std::vector<int> &receiver_late) {
        now = edges.empty() ? 0 : edges.front().first - 3000;
        late_us = receiver_late;
        waits = 0;
        show_line();
        use_link_timer(clock, receive_wait);
        return infrared_receive(codes, count, 5000);
    }
};
int64_t virtual_link::now = 0;
std::vector<std::pair<int64_t, int>> virtual_link::edges;
std::vector<int> virtual_link::late_us;
size_t virtual_link::waits = 0;

TEST_F(Infrared, LateWakeUpsOnEitherSideStillDecode) {
    const struct {
        const char *name;
        std::vector<int> sender_late, receiver_late;
    } cases[] = {
        {"on time", {}, {}},
        {"sender late", {0, 300, 0, 0, 150, 0, 40}, {}},
        {"sender late at every edge", {200}, {}},
        {"receiver late", {}, {0, 0, 180, 0, 90}},
        {"both late", {0, 200, 0, 0, 60}, {0, 120, 0}},
    };
    for (const auto &c : cases) {
        for (const char *text : {"00FF00FF20DF10EF", "80000001FFFFFFFE", "0"}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << text);
            uint32_t expected[2];
            int n = 0;
            ASSERT_EQ(pad_and_convert(text, expected, &n), IR_OK);
            virtual_link::send(text, c.sender_late);
            uint32_t codes[2] = {1, 1};
            EXPECT_EQ(virtual_link::receive(codes, 2, c.receiver_late), IR_OK);
            EXPECT_EQ(codes[0], expected[0]);
            EXPECT_EQ(codes[1], expected[1]);
        }
    }
}

TEST_F(Infrared, ReceiverJoiningMidFrameWaitsForTheNextLeader) {
    virtual_link::send("00FF00FF20DF10EF", {});
    // Start listening 20 ms into the first frame: its rest is no frame, the second one is.
    uint32_t code = 0;
    virtual_link::now = virtual_link::edges.front().first + 20000;
    virtual_link::late_us.clear();
    virtual_link::show_line();
    use_link_timer(virtual_link::clock, virtual_link::receive_wait);
    EXPECT_EQ(infrared_receive(&code, 1, 5000), IR_OK);
    EXPECT_EQ(code, 0x20DF10EFu);
}

// A noisy line for 60 s, then at rest: a leader's mark and space and one bit, then over and over
// a 30 ms mark (too long for a bit, but what is left of it after the receiver gives up on the bit
// passes for a leader), a leader's space and one bit. Every retry then starts on a mark.
int64_t g_noise_start = 0;
int noise_mark_at(int64_t t) {
    if (t >= 60000000) return 0;
    if (t < 15620) return t < 10000 || (t >= 14500 && t < 15060);
    int64_t p = (t - 15620) % 35620;
    return p < 30000 || (p >= 34500 && p < 35060);
}
void noise_wait(int us) {
    virtual_link::now += us;
    sim_set_input_level(6, noise_mark_at(virtual_link::now - g_noise_start) ? 0 : 1);
}

TEST_F(Infrared, NoisyLineEndsAtTheTimeLimit) {
    virtual_link::now = g_noise_start = 5000000;
    sim_set_input_level(6, 0);
    use_link_timer(virtual_link::clock, noise_wait);
    uint32_t code;
    EXPECT_EQ(infrared_receive(&code, 1, 200), IR_ERR_TIMEOUT);
    EXPECT_LT(virtual_link::now - g_noise_start, 300000)
        << "ended near its limit of 200 ms, not when the noise stopped";
}

TEST_F(Infrared, ReceiveCountOutsideOneToFourIsRefused) {
    for (int n : {0, 5, -1}) {
        SCOPED_TRACE(n);
        sim_trace_clear();
        uint32_t codes[IR_RECEIVE_MAX + 1];
        EXPECT_EQ(infrared_receive(codes, n, 1000), IR_ERR_COUNT);
        testing::internal::CaptureStdout();
        EXPECT_EQ(receiveNEC_Multi(n), IR_ERR_COUNT);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(sim_trace().empty());
    }
}

TEST_F(Infrared, ReceiveEndsAtItsTimeLimit) {
    uint32_t code;
    // Nothing sent: the line rests.
    EXPECT_EQ(infrared_receive(&code, 1, 200), IR_ERR_TIMEOUT);
    // A receiver stuck on a mark is no frame either.
    sim_set_input_level(6, 0);
    EXPECT_EQ(infrared_receive(&code, 1, 200), IR_ERR_TIMEOUT);
}

} // namespace
