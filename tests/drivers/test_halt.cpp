// The halt before the process ends: the model comes to rest, and afterwards no output is
// written, whichever thread tries. A binary of its own: a halt is meant to last for the rest
// of the process, and only the tests' reset opens its gate again.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "modules/runtime/core.h"
#include "tests/drivers/board_trace.h"
#include "tests/support/fake_clock.h"

TEST(DeviceHalt, StopsTheModelAndIgnoresLaterDriveCommands) {
    fresh_controller();
    device_init(101);
    drive(101, 1, 150);
    ASSERT_EQ(sim_pin(21).pwm_value, 60);

    start_recording();
    device_halt(101);
    calls halt = board_calls();
    ASSERT_GE(halt.size(), 2u);
    EXPECT_EQ(halt[0], "pwmWrite 21 75");
    EXPECT_EQ(halt[1], "pwmWrite 2 75");

    start_recording();
    drive(101, 1, 150);
    drive(101, 3, 100);
    EXPECT_TRUE(board_calls().empty());
    EXPECT_EQ(sim_pin(21).pwm_value, 75);
}

namespace {

// Every writer of outputs the vehicle has, each repeated as fast as it goes while the halt
// comes: pin commands as the dispatcher runs them, drive commands, the voltage alarm's switch.
void pin_command(int32_t model, int pin, int level) {
    pin_value(pin, level);
    pwm_value(pin, level);
    tank_shot_stop_control(model, pin, level);
}
void switch_7_on(int32_t model) { pin_command(model, 7, 1); }
void switch_24_on(int32_t model) { pin_command(model, 24, 1); }
void fire_off(int32_t model) { pin_command(model, 27, 0); }
void drive_forward(int32_t model) { drive(model, 1, 150); }
void alarm_on(int32_t) { pin_value(16, 1); }

int no_turret_zone(void) { return 0; }

struct halt_race {
    int32_t model;
    std::vector<void (*)(int32_t)> writers;
    bool firing_task; // a fire-on first, and the firing task holding the tracks meanwhile
    // The outputs at rest: {pin, hardware PWM value or -1, software PWM value or -1, level or -1}.
    std::vector<std::array<int, 4>> rest;
};

// One trial: the writers run, the halt comes, the writers go on a while. Empty when nothing
// wrote after the halt and every output was left at rest, else what went wrong.
std::string race_the_halt(const halt_race &r) {
    fake_clock clock; // held still inside the firing window once it is set there
    fresh_controller();
    switch_outputs_zone_reader(no_turret_zone);
    device_init(r.model);
    if (r.firing_task) {
        pin_command(r.model, 27, 1);
        // Inside the neutral hold (tick 20 of 5 ms): the task writes every millisecond.
        clock.set_ms(clock.now_ms() + 100);
    }
    std::atomic<bool> stop{false};
    std::vector<std::atomic<long>> rounds(r.writers.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < r.writers.size(); i++)
        threads.emplace_back([&, i] {
            while (!stop) {
                r.writers[i](r.model);
                rounds[i]++;
            }
        });
    auto every_writer_past = [&](const std::vector<long> &marks) {
        for (size_t i = 0; i < marks.size(); i++)
            while (rounds[i] < marks[i]) std::this_thread::yield();
    };
    every_writer_past(std::vector<long>(r.writers.size(), 1));
    device_halt(r.model);
    sim_trace_clear();
    std::vector<long> marks;
    for (auto &n : rounds) marks.push_back(n + 3);
    every_writer_past(marks);
    stop = true;
    for (std::thread &t : threads) t.join();
    switch_outputs_zone_reader(nullptr);

    std::string wrong;
    calls late = board_calls();
    if (!late.empty()) wrong += "wrote after the halt: " + late[0] + "; ";
    for (const auto &p : r.rest) {
        sim_pin_state s = sim_pin(p[0]);
        if ((p[1] >= 0 && s.pwm_value != p[1]) || (p[2] >= 0 && s.soft_value != p[2]) ||
            (p[3] >= 0 && s.level != p[3]))
            wrong += "pin " + std::to_string(p[0]) + " not at rest; ";
    }
    return wrong;
}

} // namespace

// The halt against writers on other threads: nothing is written after the halt's rest values,
// whichever thread writes and however the race falls (200 trials).
TEST(DeviceHalt, NoOutputIsWrittenAfterTheHaltWhateverRacesIt) {
    const halt_race races[] = {
        {101,
         {switch_7_on, drive_forward, alarm_on},
         false,
         {{7, -1, -1, 0}, {21, 75, -1, -1}, {2, 75, -1, -1}}},
        {202,
         {switch_7_on, switch_24_on, fire_off, drive_forward},
         true,
         {{7, -1, 0, -1}, {24, -1, 0, -1}, {27, -1, 0, -1}, {21, 75, -1, -1}, {2, 75, -1, -1}}},
    };
    const int trials = 100;
    for (const halt_race &r : races) {
        int bad = 0;
        std::string first;
        for (int t = 0; t < trials; t++) {
            std::string wrong = race_the_halt(r);
            if (wrong.empty()) continue;
            if (bad++ == 0) first = wrong;
        }
        EXPECT_EQ(bad, 0) << "model " << r.model << ", " << bad << " of " << trials
                          << " trials; first: " << first;
    }
}
