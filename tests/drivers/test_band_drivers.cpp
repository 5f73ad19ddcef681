// The band-table drivers (cars, excavator, bulldozer, tanks 0202 and 0206), every value of
// every mode checked against the tables the models were tuned with.
#include <gtest/gtest.h>

#include "tests/drivers/driver_runner.h"

namespace {

// A column of a band table: upper bounds (inclusive, ascending) and the value of each band;
// a value above the last bound writes nothing. The driver is given val; the table is looked
// up with (val + offset) modulo 256.
struct column {
    const char *name;
    int32_t model;
    std::vector<drive_cmd> before;
    uint8_t mode;
    int offset;
    int pin;
    std::vector<int> bounds;
    std::vector<int> values;
};

const std::vector<int> k_bounds = {49,  55,  60,  65,  70,  75,  90,  100, 110,
                                   120, 130, 140, 150, 160, 170, 180, 190, 200};

const std::vector<drive_cmd> k_fwd = {{1, 100}};
const std::vector<drive_cmd> k_rev = {{2, 100}};

// Counts of the steering servo for the angles of the steering tables.
const std::vector<int> k_left_bounds = {44, 51, 57, 69, 75, 81, 93, 100, 107, 120};
const std::vector<int> k_left_counts = {75, 86, 91, 97, 102, 105, 108, 113, 119, 125};
const std::vector<int> k_right_bounds = {44, 51, 57, 63, 69, 75, 81, 93, 100, 107, 120};
const std::vector<int> k_right_counts = {75, 63, 61, 59, 55, 50, 47, 41, 36, 30, 25};

// clang-format off
const column k_columns[] = {
    // car 0101; reverse 101-110 is our choice (80)
    {"0101 forward", 101, {}, 1, 0, 21, k_bounds, {75, 71, 70, 70, 70, 69, 68, 68, 66, 65, 64, 62, 60, 59, 58, 57, 56, 55}},
    {"0101 reverse", 101, {}, 2, 0, 21, k_bounds, {75, 76, 77, 77, 78, 78, 79, 80, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89}},
    {"0101 left",    101, {}, 3, 0, 2,  k_left_bounds,  k_left_counts},
    {"0101 right",   101, {}, 4, 0, 2,  k_right_bounds, k_right_counts},
    {"0102 left",    102, {}, 3, 0, 2,  k_left_bounds,  k_left_counts},
    {"0102 right",   102, {}, 4, 0, 2,  k_right_bounds, k_right_counts},
    // excavator 0103: travel on pin 2, turns on pin 21 with offset 25, sense by direction
    {"0103 forward",          103, {},    1, 0,  2,  k_bounds, {75, 71, 70, 70, 70, 69, 68, 68, 66, 65, 64, 62, 60, 59, 58, 57, 56, 55}},
    {"0103 reverse",          103, {},    2, 0,  2,  k_bounds, {75, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94}},
    {"0103 left after fwd",   103, k_fwd, 3, 25, 21, k_bounds, {75, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 58, 57, 56}},
    {"0103 right after fwd",  103, k_fwd, 4, 25, 21, k_bounds, {75, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94}},
    {"0103 left after rev",   103, k_rev, 3, 25, 21, k_bounds, {75, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94}},
    {"0103 right after rev",  103, k_rev, 4, 25, 21, k_bounds, {75, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 58, 57, 56}},
    // bulldozer 0104, pin 21 by val as tuned (236-255 wrap to neutral)
    {"0104 forward", 104, {}, 1, 0, 21,
     {29, 40, 59, 69, 79, 89, 99, 109, 119, 129, 139, 149, 159, 169, 179, 189, 199, 209, 219, 229, 235, 255},
     {75, 71, 70, 69, 68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 75}},
    {"0104 reverse", 104, {}, 2, 0, 21,
     {29, 40, 59, 69, 79, 89, 99, 109, 119, 129, 139, 149, 159, 169, 179, 189, 199, 209, 219, 229, 235, 255},
     {75, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 75}},
    {"0104 left",  104, {}, 3, 0, 2, {0, 255}, {75, 68}},
    {"0104 right", 104, {}, 4, 0, 2, {0, 255}, {75, 83}},
    // tank 0202: travel on the right track (pin 2), turns on the left (pin 21), offset 20
    {"0202 forward",         202, {},    1, 0,  2,  k_bounds, {75, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94}},
    {"0202 reverse",         202, {},    2, 0,  2,  k_bounds, {75, 71, 70, 70, 70, 69, 68, 68, 66, 65, 64, 62, 60, 59, 58, 57, 56, 55}},
    {"0202 left after fwd",  202, k_fwd, 3, 20, 21, k_bounds, {75, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 58, 57, 56}},
    {"0202 right after fwd", 202, k_fwd, 4, 20, 21, k_bounds, {75, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94}},
    {"0202 left after rev",  202, k_rev, 3, 20, 21, k_bounds, {75, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94}},
    {"0202 right after rev", 202, k_rev, 4, 20, 21, k_bounds, {75, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 58, 57, 56}},
    // tank 0206: as 0202 with its own bands, offset 10 and the turn senses swapped
    {"0206 forward",         206, {},    1, 0,  2,  k_bounds, {75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 94}},
    {"0206 reverse",         206, {},    2, 0,  2,  k_bounds, {75, 74, 73, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 55}},
    {"0206 left after fwd",  206, k_fwd, 3, 10, 21, k_bounds, {75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 94}},
    {"0206 right after fwd", 206, k_fwd, 4, 10, 21, k_bounds, {75, 74, 73, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 56}},
    {"0206 left after rev",  206, k_rev, 3, 10, 21, k_bounds, {75, 74, 73, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 56}},
    {"0206 right after rev", 206, k_rev, 4, 10, 21, k_bounds, {75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 94}},
};
// clang-format on

calls expected_for(const column &c, int val) {
    int x = (val + c.offset) & 0xff;
    for (size_t i = 0; i < c.bounds.size(); i++)
        if (x <= c.bounds[i]) return pwm_write(c.pin, c.values[i]);
    return {};
}

TEST(BandDrivers, EveryValueOfEveryColumnWritesItsBandOrNothing) {
    for (const column &c : k_columns) {
        ASSERT_EQ(c.bounds.size(), c.values.size()) << c.name;
        for (int val = 0; val <= 255; val++) {
            calls got = drive_after(c.model, c.before, {c.mode, (uint8_t)val});
            EXPECT_EQ(expected_for(c, val), got) << c.name << ", val " << val;
        }
    }
}

// Single commands the models' users rely on, with the state they leave behind.
TEST(BandDrivers, EdgesNamedByTheTuningTables) {
    struct {
        int32_t model;
        std::vector<drive_cmd> before;
        drive_cmd cmd;
        calls writes;
        // clang-format off
    } const cases[] = {
        {101, {}, {1, 201}, {}},
        {101, {}, {2, 100}, pwm_write(21, 80)},
        {101, {}, {2, 105}, pwm_write(21, 80)}, // the band left open, our choice
        {101, {}, {2, 110}, pwm_write(21, 80)},
        {101, {}, {2, 111}, pwm_write(21, 81)},
        {101, {}, {3, 121}, {}},
        {103, {}, {3, 175}, pwm_write(21, 56)},
        {103, {}, {3, 176}, {}},
        {103, {}, {3, 240}, pwm_write(21, 75)},
        {103, {{2, 60}}, {3, 30}, pwm_write(21, 78)},
        {103, {{2, 60}}, {4, 30}, pwm_write(21, 72)},
        {202, {}, {3, 0}, pwm_write(21, 75)},
        {202, {}, {4, 240}, pwm_write(21, 75)},
        {206, {}, {3, 40}, pwm_write(21, 76)},
    };
    // clang-format on
    for (const auto &c : cases) {
        EXPECT_EQ(c.writes, drive_after(c.model, c.before, c.cmd))
            << c.model << " mode " << (int)c.cmd.mode << " val " << (int)c.cmd.val;
    }
}

// The remembered direction of the excavator and the 0202/0206 tanks, observed through the
// sense of a later left turn (val 30 lands in the second band on all three).
struct direction_case {
    const char *what;
    std::vector<drive_cmd> before;
    bool stop_after;
    bool reverse; // expected remembered direction
};

// clang-format off
const direction_case k_direction_cases[] = {
    {"start",                        {},                   false, false},
    {"reverse",                      {{2, 60}},            false, true},
    {"reverse with val 0",           {{2, 0}},             false, false},
    {"reverse beyond the table",     {{2, 230}},           false, true},
    {"forward after reverse",        {{2, 60}, {1, 60}},   false, false},
    {"forward beyond the table",     {{2, 60}, {1, 201}},  false, false},
    {"turns keep it",                {{2, 60}, {3, 90}, {4, 90}}, false, true},
    {"modes 0, 5, 255 keep it",      {{2, 60}, {0, 9}, {5, 9}, {255, 9}}, false, true},
    {"a stop keeps it",              {{2, 60}},            true,  true},
};
// clang-format on

TEST(BandDrivers, RememberedDirectionSetsTheSenseOfTurns) {
    struct {
        int32_t model;
        int turn_val;
        int fwd_left;
        int rev_left;
        // clang-format off
    } const models[] = {
        {103, 30, 72, 78},
        {202, 35, 72, 78},
        {206, 45, 76, 74},
    };
    // clang-format on
    for (const auto &m : models) {
        for (const direction_case &d : k_direction_cases) {
            calls got = drive_after(m.model, d.before, {3, (uint8_t)m.turn_val}, d.stop_after);
            EXPECT_EQ(pwm_write(21, d.reverse ? m.rev_left : m.fwd_left), got) << m.model << ": " << d.what;
        }
    }
    // The process-wide variables say the same.
    drive_after(103, {{2, 60}}, {0, 0});
    EXPECT_EQ(1, car0103_modecount());
    drive_after(202, {{2, 0}}, {0, 0});
    EXPECT_EQ(0, tank0202_modecount());
}

TEST(BandDrivers, ModesOutsideOneToFourWriteNothing) {
    for (int32_t model : {101, 102, 103, 104, 202, 206}) {
        for (uint8_t mode : {0, 5, 6, 255}) {
            EXPECT_TRUE(drive_after(model, {}, {mode, 100}).empty()) << model << " mode " << (int)mode;
            EXPECT_TRUE(drive_after(model, {}, {mode, 0}).empty()) << model << " mode " << (int)mode;
        }
    }
}

TEST(Car0102, ForwardAndReverseSetTheDirectionLevelAndTheDuty) {
    const std::vector<int> fwd_bounds = {0, 49, 60, 70, 90, 110, 130, 150, 160, 170, 190, 200};
    const std::vector<int> fwd_duty = {-1, 1000, 450, 400, 350, 300, 250, 200, 150, 100, 50, 0};
    const std::vector<int> rev_bounds = {49, 110, 120, 130, 140, 160, 170, 180, 190, 200};
    const std::vector<int> rev_duty = {0, 300, 325, 350, 375, 400, 425, 450, 475, 600};
    for (int val = 0; val <= 255; val++) {
        calls fwd = {"digitalWrite 26 1"};
        if (val == 0) {
            fwd.push_back("digitalWrite 26 0");
            fwd.push_back("pwmWrite 21 0");
        } else {
            for (size_t i = 0; i < fwd_bounds.size(); i++)
                if (val <= fwd_bounds[i]) {
                    fwd.push_back("pwmWrite 21 " + std::to_string(fwd_duty[i]));
                    break;
                }
        }
        EXPECT_EQ(fwd, drive_after(102, {}, {1, (uint8_t)val})) << "forward val " << val;
        calls rev = {"digitalWrite 26 0"};
        for (size_t i = 0; i < rev_bounds.size(); i++)
            if (val <= rev_bounds[i]) {
                rev.push_back("pwmWrite 21 " + std::to_string(rev_duty[i]));
                break;
            }
        EXPECT_EQ(rev, drive_after(102, {}, {2, (uint8_t)val})) << "reverse val " << val;
    }
    // The direction level goes through pin_value, which logs each switch.
    drive_after(102, {}, {1, 30});
    EXPECT_EQ(1, log_count(LOG_DEBUG, "pin:26,1"));
}

} // namespace
