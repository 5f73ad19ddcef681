// The simulated board: pin state, the in-memory trace and the trace file.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/wiringpi/sim_board.h"
#include "platform/wiringpi/softPwm.h"
#include "platform/wiringpi/wiringPi.h"

TEST(SimBoard, KeepsPinStateAndTracesCallsInOrder) {
    sim_board_reset();
    sim_trace_clear();
    pinMode(21, PWM_OUTPUT);
    pwmSetClock(21, 480);
    pwmSetRange(21, 1000);
    pwmWrite(21, 75);
    softPwmCreate(7, 0, 100);
    softPwmWrite(7, 50);
    pinMode(16, OUTPUT);
    digitalWrite(16, 1);

    sim_pin_state p21 = sim_pin(21);
    EXPECT_EQ(p21.mode, 2);
    EXPECT_EQ(p21.pwm_clock, 480);
    EXPECT_EQ(p21.pwm_range, 1000);
    EXPECT_EQ(p21.pwm_value, 75);
    EXPECT_EQ(sim_pin(7).soft_value, 50);
    EXPECT_EQ(sim_pin(16).level, 1);
    EXPECT_EQ(digitalRead(16), 1);

    std::vector<sim_call> t = sim_trace();
    ASSERT_EQ(t.size(), 9u);
    EXPECT_EQ(sim_call_text(t[3]).substr(sim_call_text(t[3]).find(' ') + 1), "pwmWrite 21 75");
    EXPECT_STREQ(t[8].name, "digitalRead");
    for (size_t i = 1; i < t.size(); i++) EXPECT_LE(t[i - 1].t_ns, t[i].t_ns);
}

TEST(SimBoard, UnconnectedInputReadsHigh) {
    sim_board_reset();
    pinMode(6, INPUT);
    EXPECT_EQ(digitalRead(6), 1);
    sim_set_input_level(6, 0);
    EXPECT_EQ(digitalRead(6), 0);
}
