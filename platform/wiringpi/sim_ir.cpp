// The simulated board's infrared loopback: the sender on pin 25 shines on the receiver on pin 6.
// A receiver module's output is active low, so while joined pin 6 reads the inverse of pin 25.
#include <atomic>

#include "platform/wiringpi/sim_board.h"
#include "platform/wiringpi/wiringPi.h"

namespace {

constexpr int IR_TX = 25;
constexpr int IR_RX = 6;

class ir_loopback final : public sim_device {
  public:
    void on_pin(int pin, int mode, int level) override {
        if (pin == IR_TX) {
            tx_mode_ = mode;
            tx_level_ = level;
        } else if (pin == IR_RX) {
            rx_mode_ = mode;
        }
    }
    bool drive(int pin, int *level) override {
        if (pin != IR_RX || !joined_.load()) return false;
        if (rx_mode_ != INPUT) return false;
        bool shining = tx_mode_ == OUTPUT && tx_level_ == 1;
        *level = shining ? 0 : 1;
        return true;
    }
    void join(bool on) { joined_.store(on); }

  private:
    std::atomic<bool> joined_{false};
    // Pin states, touched only by the callbacks (under the board's lock).
    int tx_mode_ = -1, tx_level_ = 0, rx_mode_ = -1;
};

ir_loopback g_ir;

} // namespace

sim_device *sim_ir_loopback(void) { return &g_ir; }

void sim_ir_join(bool on) { g_ir.join(on); }
