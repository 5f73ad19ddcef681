// The infrared link: text to codes, the sender's frame timings in the trace, refusals, and
// frames sent on pin 25 received on pin 6 across the simulated board's loopback.
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/sensors/sensors.h"
#include "platform/wiringpi/sim_board.h"
#include "platform/wiringpi/wiringPi.h"

namespace {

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
        infrared_set_timer(nullptr, nullptr);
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
    infrared_set_timer(virtual_now, traced_wait);
    sim_trace_clear();
    sendNEC(0x80000000);
    std::vector<sim_call> trace = sim_trace();
    EXPECT_EQ(frames_in_trace(trace), std::vector<uint32_t>{0x80000000});
    ASSERT_GT(trace.size(), 7u);
    EXPECT_EQ(trace[7].args[0], 1690) << "space after the first bit's mark";
}

TEST_F(Infrared, ShortTextSendsAnAllZeroFrameFirst) {
    infrared_set_timer(virtual_now, traced_wait);
    sim_trace_clear();
    EXPECT_EQ(sendHexString("1FE807F"), IR_OK);
    EXPECT_EQ(frames_in_trace(sim_trace()), (std::vector<uint32_t>{0x00000000, 0x01FE807F}));
}

// Waits until the receiver polls pin 6, so that it sees the sender's frames from their start.
bool receiver_listening() {
    for (int i = 0; i < 1000; i++) {
        for (const sim_call &c : sim_trace())
            if (std::string(c.name) == "digitalRead" && c.args[0] == 6) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A loaded machine can hold the sending or the receiving thread up long enough to spoil a
// frame; a sound link still gets it across within a few attempts on a machine that wakes its
// sleepers in time. The polled link cannot work where wake-ups come milliseconds late, so the
// test is skipped there rather than judged.
constexpr int ATTEMPTS = 3;

// Whether short sleeps end roughly on time here (95 of 100 within 250 us of their length).
bool wakeups_in_time() {
    int late = 0;
    for (int i = 0; i < 100; i++) {
        auto before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
        if (took.count() > 450) late++;
    }
    return late <= 5;
}

#define REQUIRE_TIMELY_WAKEUPS()                                                                         \
    do {                                                                                                 \
        if (!wakeups_in_time()) GTEST_SKIP() << "this machine wakes sleepers too late for a polled link"; \
    } while (0)

// Sends text while `receive` runs on its own thread, listening before the first frame goes out.
int loopback_transfer(const char *text, const std::function<int()> &receive) {
    std::atomic<int> rc{1};
    sim_trace_clear();
    std::thread receiver([&] { rc = receive(); });
    bool listening = receiver_listening();
    if (listening) {
        EXPECT_EQ(sendHexString(text), IR_OK);
    }
    receiver.join();
    EXPECT_TRUE(listening);
    if (!listening || rc != IR_OK) fprintf(stderr, "transfer of %s: listening %d, result %d\n", text, listening, rc.load());
    return rc;
}

TEST_F(Infrared, FramesCrossTheLoopback) {
    REQUIRE_TIMELY_WAKEUPS();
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
        for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
            codes[0] = codes[1] = 0;
            rc = loopback_transfer(c.text, [&] { return infrared_receive(codes, 2, 5000); });
            if (rc == IR_OK && codes[0] == c.high && codes[1] == c.low) break;
        }
        EXPECT_EQ(rc, IR_OK);
        EXPECT_EQ(codes[0], c.high);
        EXPECT_EQ(codes[1], c.low);
    }
}

TEST_F(Infrared, ReceivedCodesArePrintedOnOneLine) {
    REQUIRE_TIMELY_WAKEUPS();
    sim_ir_join(true);
    std::string out;
    int rc = 1;
    for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
        testing::internal::CaptureStdout();
        rc = loopback_transfer("1FE807F", [] { return receiveNEC_Multi(2); });
        out = testing::internal::GetCapturedStdout();
        if (rc == IR_OK && out == "Received HEX: 0000000001FE807F\n") break;
    }
    EXPECT_EQ(rc, IR_OK);
    EXPECT_EQ(out, "Received HEX: 0000000001FE807F\n");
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
