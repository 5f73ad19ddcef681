// The infrared link: 32-bit codes framed with NEC timings, sent on pin 25 and received on pin 6.
// The receiver module's output is active low (low while it sees the transmitter), and the
// receiver measures each space instead of sampling at fixed delays, so it reads what the
// sender sends whatever the scheduling jitter of either side.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "modules/core/core.h"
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

// Receiver limits, microseconds. Scheduling only ever lengthens what is measured, so the
// lower limits sit well below the sender's values and the upper ones far above.
constexpr int64_t RX_LEADER_MARK_MIN = 6000;
constexpr int64_t RX_LEADER_SPACE_MIN = 3000;
constexpr int64_t RX_ONE_SPACE_MIN = (ONE_SPACE_US + ZERO_SPACE_US) / 2;
constexpr int64_t RX_EDGE_MAX = 20000; // longer without an edge inside a frame: frame lost
constexpr int RX_IDLE_POLL_US = 100;   // while waiting for a leader (a 9 ms mark)
constexpr int RX_FRAME_POLL_US = 20;   // inside a frame

constexpr int RX_MARK = 0; // level on pin 6 while the transmitter is on

std::atomic<void (*)(int)> s_wait_us{delay_us};

void ir_wait(int us) { s_wait_us.load()(us); }

int64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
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
        int64_t t = now_us();
        if (digitalRead(IR_RX_PIN) == level) return t;
        if (t >= deadline) return -1;
        delay_us(poll_us);
    }
}

// Receives one frame; IR_OK with *code set, or IR_ERR_TIMEOUT once `deadline` passes without one.
int receive_frame(uint32_t *code, int64_t deadline) {
    for (;;) {
        int64_t mark_start = wait_level(RX_MARK, deadline, RX_IDLE_POLL_US);
        if (mark_start < 0) return IR_ERR_TIMEOUT;
        int64_t mark_end = wait_level(!RX_MARK, mark_start + RX_EDGE_MAX, RX_FRAME_POLL_US);
        if (mark_end < 0) {
            // Held on for too long: not a frame; wait for the line to rest again.
            if (wait_level(!RX_MARK, deadline, RX_IDLE_POLL_US) < 0) return IR_ERR_TIMEOUT;
            continue;
        }
        if (mark_end - mark_start < RX_LEADER_MARK_MIN) continue; // joined mid-frame
        int64_t edge = wait_level(RX_MARK, mark_end + RX_EDGE_MAX, RX_FRAME_POLL_US);
        if (edge < 0 || edge - mark_end < RX_LEADER_SPACE_MIN) continue;
        uint32_t value = 0;
        int bit = 0;
        for (; bit < 32; bit++) {
            int64_t space_start = wait_level(!RX_MARK, edge + RX_EDGE_MAX, RX_FRAME_POLL_US);
            if (space_start < 0) break;
            int64_t space_end = wait_level(RX_MARK, space_start + RX_EDGE_MAX, RX_FRAME_POLL_US);
            if (space_end < 0) break;
            value = (value << 1) | (space_end - space_start >= RX_ONE_SPACE_MIN ? 1u : 0u);
            edge = space_end;
        }
        if (bit < 32) continue; // frame cut short
        // The closing mark ends the frame.
        if (wait_level(!RX_MARK, edge + RX_EDGE_MAX, RX_FRAME_POLL_US) < 0) continue;
        *code = value;
        return IR_OK;
    }
}

} // namespace

void infrared_set_wait(void (*wait_us)(int us)) { s_wait_us = wait_us ? wait_us : delay_us; }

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
    digitalWrite(IR_TX_PIN, HIGH);
    ir_wait(LEADER_MARK_US);
    digitalWrite(IR_TX_PIN, LOW);
    ir_wait(LEADER_SPACE_US);
    for (int bit = 31; bit >= 0; bit--) {
        digitalWrite(IR_TX_PIN, HIGH);
        ir_wait(BIT_MARK_US);
        digitalWrite(IR_TX_PIN, LOW);
        ir_wait((code >> bit) & 1 ? ONE_SPACE_US : ZERO_SPACE_US);
    }
    // Closing mark: without it the last bit's space would run into the pause unmeasured.
    digitalWrite(IR_TX_PIN, HIGH);
    ir_wait(BIT_MARK_US);
    digitalWrite(IR_TX_PIN, LOW);
    ir_wait(FRAME_PAUSE_US);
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
