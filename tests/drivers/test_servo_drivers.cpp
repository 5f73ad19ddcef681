// The steering conversion of the cars, the differential tank 0203 and the pan-tilt head.
#include <gtest/gtest.h>

#include "modules/drivers/car_steering.h"
#include "tests/drivers/driver_runner.h"

namespace {

TEST(CarSteering, SinglePrecisionCountsOfTheSteeringServo) {
    // Angles the drivers use, and some that single precision puts one count low.
    // clang-format off
    const int cases[][2] = {
        {0, 25},   {10, 30},   {20, 36},   {30, 41},   {36, 44},   {40, 47},   {45, 50},
        {55, 55},  {62, 59},   {66, 61},   {70, 63},   {90, 75},   {110, 86},  {117, 89},
        {120, 91}, {130, 97},  {140, 102}, {145, 105}, {150, 108}, {160, 113}, {162, 114},
        {170, 119}, {180, 125}, {-1, 25},  {-1000, 25}, {181, 125}, {100000, 125},
    };
    // clang-format on
    for (const auto &c : cases) EXPECT_EQ(c[1], car_steering_count(c[0])) << "angle " << c[0];
    // Every other angle gets the exact floor((0.5 + angle / 90) / 20 * 1000).
    for (int angle = 0; angle <= 180; angle++) {
        const int exact = (45 + angle) * 1000 / 1800;
        const bool one_low = angle == 36 || angle == 117 || angle == 162;
        EXPECT_EQ(one_low ? exact - 1 : exact, car_steering_count(angle)) << "angle " << angle;
    }
}

TEST(Tank0203, BandsAndLinearPartOfBothTracks) {
    // val -> (above-neutral value, below-neutral value)
    // clang-format off
    const int cases[][3] = {
        {0, 75, 75},   {49, 75, 75},  {50, 79, 71},  {60, 79, 71},  {61, 80, 70}, {70, 80, 70},
        {71, 80, 70},  {79, 80, 70},  {80, 81, 69},  {89, 81, 69},  {90, 82, 68}, {200, 93, 57},
        {249, 97, 53}, {250, 98, 52}, {255, 98, 52},
    };
    // clang-format on
    for (const auto &c : cases) {
        uint8_t val = (uint8_t)c[0];
        std::string up = std::to_string(c[1]), down = std::to_string(c[2]);
        EXPECT_EQ((calls{"pwmWrite 21 " + up, "pwmWrite 2 " + down}), drive_after(203, {}, {1, val})) << c[0];
        EXPECT_EQ((calls{"pwmWrite 21 " + down, "pwmWrite 2 " + up}), drive_after(203, {}, {2, val})) << c[0];
    }
}

TEST(Tank0203, TurnsSpinWhenStoppedAndStopOneTrackWhileMoving) {
    const std::vector<drive_cmd> fwd = {{1, 100}}, rev = {{2, 100}};
    struct {
        const char *what;
        std::vector<drive_cmd> before;
        bool stop_after;
        drive_cmd cmd;
        calls writes;
        // clang-format off
    } const cases[] = {
        {"stopped left spin starts at 20",   {},       false, {3, 20},  {"pwmWrite 21 71", "pwmWrite 2 71"}},
        {"stopped left spin below 20",       {},       false, {3, 19},  {"pwmWrite 21 75", "pwmWrite 2 75"}},
        {"stopped left spin 225",            {},       false, {3, 225}, {"pwmWrite 21 52", "pwmWrite 2 52"}},
        {"stopped left spin wraps at 226",   {},       false, {3, 226}, {"pwmWrite 21 75", "pwmWrite 2 75"}},
        {"stopped right spin at 20",         {},       false, {4, 20},  {"pwmWrite 21 75", "pwmWrite 2 75"}},
        {"stopped right spin starts at 30",  {},       false, {4, 30},  {"pwmWrite 21 79", "pwmWrite 2 79"}},
        {"stopped right spin 235",           {},       false, {4, 235}, {"pwmWrite 21 98", "pwmWrite 2 98"}},
        {"stopped right spin wraps at 236",  {},       false, {4, 236}, {"pwmWrite 21 75", "pwmWrite 2 75"}},
        {"forward, left turn",               fwd,      false, {3, 200}, {"pwmWrite 21 75"}},
        {"forward, right turn",              fwd,      false, {4, 7},   {"pwmWrite 2 75"}},
        {"reverse, left turn",               rev,      false, {3, 0},   {"pwmWrite 21 75"}},
        {"reverse, right turn",              rev,      false, {4, 255}, {"pwmWrite 2 75"}},
        {"val 0 stops: spin again",          {{1, 100}, {1, 0}}, false, {3, 20}, {"pwmWrite 21 71", "pwmWrite 2 71"}},
        {"reverse val 0 stops too",          {{2, 100}, {2, 0}}, false, {4, 30}, {"pwmWrite 21 79", "pwmWrite 2 79"}},
        {"turns keep moving state",          {{1, 100}, {3, 20}, {4, 30}}, false, {4, 30}, {"pwmWrite 2 75"}},
        {"a stop keeps moving state",        fwd,      true,  {3, 20},  {"pwmWrite 21 75"}},
        {"a stop keeps reverse state",       rev,      true,  {4, 30},  {"pwmWrite 2 75"}},
        {"mode 5 keeps moving state",        {{1, 100}, {5, 0}, {0, 0}}, false, {3, 20}, {"pwmWrite 21 75"}},
        {"mode 0 writes nothing",            {},       false, {0, 100}, {}},
        {"mode 5 writes nothing",            {},       false, {5, 100}, {}},
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(c.writes, drive_after(203, c.before, c.cmd, c.stop_after)) << c.what;
}

class Ptz0401 : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_controller();
        device_init(401);
        start_recording();
    }
    // One command; returns what it printed.
    std::string step(uint8_t mode, uint8_t val) {
        testing::internal::CaptureStdout();
        drive(401, mode, val);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Ptz0401, AngleToPwmValue) {
    const int cases[][2] = {{30, 36},  {33, 38}, {60, 48},   {70, 52},  {72, 52},  {87, 58},
                            {90, 59},  {93, 60}, {108, 66},  {110, 67}, {120, 71}, {147, 81},
                            {150, 82}, {0, 25},  {270, 128}, {-5, 25},  {300, 128}};
    for (const auto &c : cases) EXPECT_EQ(c[1], ptz0401_pwm_value(c[0])) << "angle " << c[0];
    // On this scale single precision never strays: floor((0.5 + angle / 135) / 20 * 1024).
    for (int angle = 0; angle <= 270; angle++)
        EXPECT_EQ((135 + 2 * angle) * 1024 / 5400, ptz0401_pwm_value(angle)) << "angle " << angle;
}

TEST_F(Ptz0401, PanStepsClampAtThirtyAndPrintEachValue) {
    EXPECT_EQ("58\n", step(4, 1));
    EXPECT_EQ(87, ptz0401_pan());
    EXPECT_EQ(pwm_write(2, 58), board_calls());
    for (int i = 2; i <= 19; i++) step(4, 1);
    start_recording();
    EXPECT_EQ("36\n", step(4, 200)); // the twentieth reaches 30
    EXPECT_EQ(30, ptz0401_pan());
    EXPECT_EQ("36\n", step(4, 1));
    EXPECT_EQ((calls{"pwmWrite 2 36", "pwmWrite 2 36"}), board_calls());
    EXPECT_EQ(90, ptz0401_tilt());
}

TEST_F(Ptz0401, TiltStepsClampStickilyAtTheLimits) {
    std::string printed;
    for (int i = 0; i < 8; i++) printed += step(1, 1);
    EXPECT_EQ("60\n62\n63\n64\n65\n66\n67\n67\n", printed);
    EXPECT_EQ(110, ptz0401_tilt());
    EXPECT_EQ("66\n", step(2, 1)); // 107
    EXPECT_EQ(107, ptz0401_tilt());
    ptz0401_set_angles(ptz0401_pan(), 71);
    EXPECT_EQ("52\n", step(2, 1));
    EXPECT_EQ(70, ptz0401_tilt());
}

TEST_F(Ptz0401, RightStepsClampAtOneHundredFifty) {
    ptz0401_set_angles(147, ptz0401_tilt());
    EXPECT_EQ("82\n", step(3, 1));
    EXPECT_EQ("82\n", step(3, 1));
    EXPECT_EQ(150, ptz0401_pan());
    EXPECT_EQ((calls{"pwmWrite 2 82", "pwmWrite 2 82"}), board_calls());
}

TEST_F(Ptz0401, ValZeroAndOtherModesDoNothing) {
    for (drive_cmd c :
         {drive_cmd{3, 0}, drive_cmd{1, 0}, drive_cmd{5, 9}, drive_cmd{0, 9}, drive_cmd{255, 1}})
        EXPECT_EQ("", step(c.mode, c.val));
    EXPECT_TRUE(board_calls().empty());
    EXPECT_EQ(90, ptz0401_pan());
    EXPECT_EQ(90, ptz0401_tilt());
}

TEST_F(Ptz0401, StopCentresBothServosAndKeepsTheStoredAngles) {
    for (int i = 0; i < 10; i++) step(4, 1); // pan 60
    step(1, 1);                              // tilt 93
    start_recording();
    device_stop(401);
    EXPECT_EQ((calls{"pwmWrite 21 59", "pwmWrite 2 59", "digitalWrite 5 0", "digitalWrite 6 0",
                     "digitalWrite 7 0", "digitalWrite 10 0", "digitalWrite 23 0", "digitalWrite 24 0",
                     "digitalWrite 25 0", "digitalWrite 26 0", "softPwmWrite 27 0"}),
              board_calls());
    EXPECT_EQ(60, ptz0401_pan());
    EXPECT_EQ(93, ptz0401_tilt());
    start_recording();
    EXPECT_EQ("47\n", step(4, 1)); // continues from 60, not 90
    EXPECT_EQ(pwm_write(2, 47), board_calls());
}

} // namespace
