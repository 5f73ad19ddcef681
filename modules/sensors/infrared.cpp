// The infrared link: 32-bit codes framed with NEC timings, sent on pin 25 and received on pin 6.
// The sender keeps every edge on the frame's time grid (a late wake-up shortens the next wait
// instead of shifting the rest of the frame); the receiver (its module's output is active low)
// measures the edges against that grid instead of sampling at fixed delays. Lateness on either
// side only ever delays an edge, so the earliest estimate of each edge is the best one.
#include <cstdio>
#include <cstring>

#include "modules/runtime/core.h"
#include "modules/runtime/sys.h"
#include "modules/sensors/sensors.h"
#include "platform/wiringpi/wiringPi.h"

namespace {

constexpr int IR_TX_PIN = 25;
constexpr int IR_RX_PIN = 6;
constexpr int IR_HEX_MAX = 16; // two codes of 8 digits

// Sender timings, microseconds.
constexpr int LEADER_MARK_US = 9000;
constexpr int LEADER_SPACE_US = 4500;
constexpr int BIT_MARK_US = 560;
constexpr int ONE_SPACE_US = 1690;
constexpr int ZERO_SPACE_US = 560;
constexpr int FRAME_PAUSE_US = 500000;
constexpr int64_t MIN_PHASE_US = 250; // shortest mark or space the sender puts out when late

// Receiver limits, microseconds.
constexpr int64_t RX_LEADER_MARK_MIN = 6000; // longer than any other mark: it starts a frame
constexpr int64_t RX_ONE_SPACE_MIN = (ONE_SPACE_US + ZERO_SPACE_US) / 2;
constexpr int64_t RX_EDGE_MAX = 20000; // longer without an edge inside a frame: frame lost
constexpr int RX_IDLE_POLL_US = 200;   // while waiting for a leader (a 9 ms mark)
constexpr int RX_FRAME_POLL_US = 50;   // inside a frame

constexpr int RX_MARK = 0; // level on pin 6 while the transmitter is on

// The link's clock and sleep, for the sender and the receiver, through the system-call table
// (where a test puts a virtual clock).
int64_t now_us() { return sys_monotonic_us(); }

// Sleeps until the clock reads t, and at least MIN_PHASE_US so that a late start never makes a
// mark or space too short for the receiver to see; an edge is never early.
void wait_until(int64_t t) {
    int64_t left = t - now_us();
    delay_us((int)(left > MIN_PHASE_US ? left : MIN_PHASE_US));
    for (left = t - now_us(); left > 0; left = t - now_us()) delay_us((int)left);
}

bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint32_t hex_field(const char *field) {
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        unsigned char c = (unsigned char)field[i];
        uint32_t digit = c <= '9' ? (uint32_t)(c - '0') : (uint32_t)((c | 0x20) - 'a' + 10);
        v = (v << 4) | digit;
    }
    return v;
}

// Waits until pin 6 reads `level`; returns the time it was seen, or -1 at the deadline.
int64_t wait_level(int level, int64_t deadline, int poll_us) {
    for (;;) {
        int seen = digitalRead(IR_RX_PIN);
        int64_t t = now_us(); // after the read, so an edge is never dated before it happened
        if (seen == level) return t;
        if (t >= deadline) return -1;
        delay_us(poll_us);
    }
}

int64_t earliest(int64_t a, int64_t b) { return a < b ? a : b; }

// Receives one frame; IR_OK with *code set, or IR_ERR_TIMEOUT once `deadline` passes without one.
int receive_frame(uint32_t *code, int64_t deadline) {
    for (;;) {
        // A noisy line never rests, so every retry checks the limit itself.
        if (now_us() >= deadline) return IR_ERR_TIMEOUT;
        int64_t leader_start = wait_level(RX_MARK, deadline, RX_IDLE_POLL_US);
        if (leader_start < 0) return IR_ERR_TIMEOUT;
        int64_t leader_end = wait_level(!RX_MARK, leader_start + RX_EDGE_MAX, RX_FRAME_POLL_US);
        if (leader_end < 0) {
            // Held on for too long: not a frame; wait for the line to rest again.
            if (wait_level(!RX_MARK, deadline, RX_IDLE_POLL_US) < 0) return IR_ERR_TIMEOUT;
            continue;
        }
        if (leader_end - leader_start < RX_LEADER_MARK_MIN) continue; // joined mid-frame
        int64_t mark_start = wait_level(RX_MARK, leader_end + RX_EDGE_MAX, RX_FRAME_POLL_US);
        if (mark_start < 0) continue; // the leader's space may be short: the sender catches up
        int64_t mark_end = wait_level(!RX_MARK, mark_start + RX_EDGE_MAX, RX_FRAME_POLL_US);
        if (mark_end < 0) continue;
        // Where the first bit's mark began on the sender's grid: each edge gives an estimate.
        int64_t grid = earliest(earliest(leader_end + LEADER_SPACE_US, mark_start), mark_end - BIT_MARK_US);
        uint32_t value = 0;
        int bit = 0;
        for (; bit < 32; bit++) {
            // The next mark (the closing one after the last bit) ends this bit's space.
            int64_t next_start = wait_level(RX_MARK, mark_end + RX_EDGE_MAX, RX_FRAME_POLL_US);
            if (next_start < 0) break;
            mark_end = wait_level(!RX_MARK, next_start + RX_EDGE_MAX, RX_FRAME_POLL_US);
            if (mark_end < 0) break;
            int64_t next = earliest(next_start, mark_end - BIT_MARK_US);
            bool one = next - grid - BIT_MARK_US >= RX_ONE_SPACE_MIN;
            value = (value << 1) | (one ? 1u : 0u);
            grid = earliest(grid + BIT_MARK_US + (one ? ONE_SPACE_US : ZERO_SPACE_US), next);
        }
        if (bit < 32) continue; // frame cut short
        *code = value;
        return IR_OK;
    }
}

} // namespace

int infrared_Init(void) {
    pinMode(IR_TX_PIN, OUTPUT);
    pinMode(IR_RX_PIN, INPUT);
    return 0;
}

int pad_and_convert(const char *hex, uint32_t *codes, int *count) {
    *count = 0;
    if (!hex) return IR_ERR_NOT_HEX;
    size_t len = strlen(hex);
    if (len > IR_HEX_MAX) return IR_ERR_TOO_LONG;
    for (size_t i = 0; i < len; i++)
        if (!is_hex_digit((unsigned char)hex[i])) return IR_ERR_NOT_HEX;
    char work[IR_HEX_MAX + 1];
    memset(work, '0', IR_HEX_MAX - len);
    memcpy(work + (IR_HEX_MAX - len), hex, len + 1);
    for (int offset = 0; offset < IR_HEX_MAX; offset += 8) codes[(*count)++] = hex_field(work + offset);
    return IR_OK;
}

void sendNEC(uint32_t code) {
    int64_t t = now_us();
    auto edge = [&t](int level, int us) {
        digitalWrite(IR_TX_PIN, level);
        t += us;
        wait_until(t);
    };
    edge(HIGH, LEADER_MARK_US);
    edge(LOW, LEADER_SPACE_US);
    for (int bit = 31; bit >= 0; bit--) {
        edge(HIGH, BIT_MARK_US);
        edge(LOW, (code >> bit) & 1 ? ONE_SPACE_US : ZERO_SPACE_US);
    }
    // Closing mark: without it the last bit's space would run into the pause unmeasured.
    edge(HIGH, BIT_MARK_US);
    edge(LOW, FRAME_PAUSE_US);
}

int sendHexString(const char *hex) {
    uint32_t codes[2];
    int count = 0;
    int rc = pad_and_convert(hex, codes, &count);
    if (rc != IR_OK) return rc;
    for (int i = 0; i < count; i++) sendNEC(codes[i]);
    return IR_OK;
}

int infrared_receive(uint32_t *codes, int count, int wait_ms) {
    if (count < 1 || count > IR_RECEIVE_MAX) return IR_ERR_COUNT;
    for (int i = 0; i < count; i++) {
        int rc = receive_frame(&codes[i], now_us() + (int64_t)wait_ms * 1000);
        if (rc != IR_OK) return rc;
    }
    return IR_OK;
}

int receiveNEC_Multi(int count) {
    uint32_t codes[IR_RECEIVE_MAX];
    int rc = infrared_receive(codes, count, IR_RECEIVE_WAIT_MS);
    if (rc != IR_OK) return rc;
    printf("Received HEX: ");
    for (int i = 0; i < count; i++) printf("%08X", (unsigned)codes[i]);
    printf("\n");
    fflush(stdout);
    return IR_OK;
}
