// Tank 0202: forward and reverse drive the right track (pin 2), the turns the left track
// (pin 21); a turn's sense is inverted while the last travel command was a reverse.
#include "modules/drivers/tank0202.h"

#include <iterator>

#include "modules/drivers/drive_schemes.h"

namespace {
// 0 after forward (or any travel command with val 0), 1 after reverse; stops leave it alone.
int32_t g_modecount_tank0202 = 0;

// The columns of k_bands: pin 21 by turns, pin 2 by travel.
enum { lift_flont, lift_back, right_flont, right_back };

// The right track's reverse column is not the mirror of its forward column.
// clang-format off
const track_band k_bands[] = {
    { 49, 75, 75, 75, 75},
    { 55, 78, 72, 78, 71},
    { 60, 79, 71, 79, 70},
    { 65, 80, 70, 80, 70},
    { 70, 81, 69, 81, 70},
    { 75, 82, 68, 82, 69},
    { 90, 83, 67, 83, 68},
    {100, 84, 66, 84, 68},
    {110, 85, 65, 85, 66},
    {120, 86, 64, 86, 65},
    {130, 87, 63, 87, 64},
    {140, 88, 62, 88, 62},
    {150, 89, 61, 89, 60},
    {160, 90, 60, 90, 59},
    {170, 91, 59, 91, 58},
    {180, 92, 58, 92, 57},
    {190, 93, 57, 93, 56},
    {200, 94, 56, 94, 55},
};
// clang-format on

// Forward above neutral; a turn's lookup is 20 above val.
// clang-format off
const tracked_drive k_drive = {
    /* bands   count              travel  turn  forward      reverse     left        right       offset */
    k_bands,   std::size(k_bands), 2,     21,   right_flont, right_back, lift_back,  lift_flont, 20,
};
// clang-format on
} // namespace

void tank0202_middle(void) { drive_neutral(); }

void tank0202_change(const uint8_t *valt) { tracked_change(k_drive, &g_modecount_tank0202, valt); }

int32_t tank0202_modecount(void) { return g_modecount_tank0202; }

void tank0202_state_reset(void) { g_modecount_tank0202 = 0; }
