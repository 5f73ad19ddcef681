// What the integration tests of one running vehicle share: its drive commands, readings of its
// board trace, the check for sanitizer reports, and the GoogleTest fixture of a vehicle on a
// broker of its own with an app's client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/controller_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_mqtt_client.h"

// The ID the controller gets by default (controller_options): a car 0101.
inline constexpr char k_vehicle_id[] = "AB0101CDEFGH12";
// A token expiry in 2100: the token has not expired.
inline constexpr char k_token_unexpired[] = "4102444800";

// A drive command (type 3) with token, its expiry and pwm_ctrl of type 1. Model 0101 forward
// (mode 1): val 200 writes 55 to pin 21, 190 writes 56, ... 150 writes 60.
std::string drive_command(int val, const std::string &token = "t",
                          const std::string &token_time = k_token_unexpired, int mode = 1);
// The trace text of what a 0101 writes driving forward at val (150 ... 200 in steps of 10).
std::string car0101_forward_write(int val);

// The values that `call` ("pwmWrite", "digitalWrite") wrote to pin, in the trace lines from
// index from on, in order.
std::vector<int> trace_pin_values(const std::vector<std::string> &trace, const std::string &call, int pin,
                                  size_t from = 0);
// host:port of a test broker's plain listener, as a broker list names it.
inline std::string broker_address(const test_broker &b) { return b.host() + ":" + std::to_string(b.port()); }
// Checks the times (ns) of the watchdog's repeated stops against its 100 ms period, in a way
// that no lateness of its wake-ups can break: each stop sets the next one due more than a period
// after the moment it read the clock, and no stop comes before it is due, so the stop k places
// after any stop comes at least (k - 1) periods after it, less the time from that reading of the
// clock to the stop's first write (50 ms allowed for a preemption there). A faster period or a
// second source of stops breaks that over a run of ten stops.
void expect_stops_no_faster_than_the_period(const std::vector<int64_t> &stops_ns);
// In a sanitizer build a report in the controller's standard error (a race, a use after free, a
// leak, undefined behaviour) fails the test that provoked it.
void expect_no_sanitizer_report(const controller_process &ctl);

// Publishes command on topic until the trace shows write (the session may still be subscribing,
// the subscription still travelling); true once it does.
bool command_reaches_board(test_mqtt_client &app, const std::string &topic, const std::string &command,
                           const controller_process &ctl, const std::string &write, int timeout_ms = 15000);

// True when every thread of process pid is stopped (state T or t in /proc/PID/task/TID/stat).
bool all_threads_stopped(pid_t pid);

// Stops the controller's process (SIGSTOP) at a moment when its last write to pin by pwmWrite is
// value, sending command on topic again until it is: a watchdog stop that came between the
// command and the freeze is not what the test wants to see. The process stays stopped (a signal
// then sent to it is taken when it goes on with SIGCONT); true on success.
bool freeze_while_driving(test_mqtt_client &app, const std::string &topic, const std::string &command,
                          controller_process &ctl, int pin, int value, int timeout_ms = 20000);

class VehicleTest : public ::testing::Test {
  protected:
    // The vehicle's command topic.
    static std::string command_topic() { return std::string("app2dev/") + k_vehicle_id; }

    // Starts the broker, gives the controller its address and connects the app's client; with
    // replies, the client also hears the device's own topic, where the vehicle answers.
    void connect_app(bool replies);
    // Starts the controller and waits until it listens on its command topic.
    void start_vehicle();
    // Publishes text on the command topic.
    bool send(const std::string &text) { return app_.publish(command_topic(), text); }
    // Writes a scenario file of the fakes (what a fake prints, returns, waits for).
    void scenario(const std::string &name, const std::string &text);
    // Ten drive commands, val 200 down to 110, sent at once: all reach pin 21 in their order
    // (the watchdog's neutral writes left out).
    void expect_drive_series_reaches_board();

    void TearDown() override { expect_no_sanitizer_report(ctl_); }

    test_broker broker_;
    controller_process ctl_;
    test_mqtt_client app_;
};
