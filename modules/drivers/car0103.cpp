// Excavator 0103: forward and reverse drive the channel on pin 2, the turns the channel on
// pin 21; a turn's sense is swapped while the last travel command was a reverse.
#include "modules/drivers/car0103.h"

#include <iterator>

#include "modules/drivers/drive_schemes.h"

namespace {
// 0 after forward (or any travel command with val 0), 1 after reverse; stops leave it alone.
int32_t modecount_car0103 = 0;

// The columns of k_bands: pin 2 by travel, pin 21 by turns.
enum { right_back, right_flont, lift_back, lift_flont };

// clang-format off
const track_band k_bands[] = {
    { 49, 75, 75, 75, 75},
    { 55, 71, 78, 72, 78},
    { 60, 70, 79, 71, 79},
    { 65, 70, 80, 70, 80},
    { 70, 70, 81, 69, 81},
    { 75, 69, 82, 68, 82},
    { 90, 68, 83, 67, 83},
    {100, 68, 84, 66, 84},
    {110, 66, 85, 65, 85},
    {120, 65, 86, 64, 86},
    {130, 64, 87, 63, 87},
    {140, 62, 88, 62, 88},
    {150, 60, 89, 61, 89},
    {160, 59, 90, 60, 90},
    {170, 58, 91, 59, 91},
    {180, 57, 92, 58, 92},
    {190, 56, 93, 57, 93},
    {200, 55, 94, 56, 94},
};
// clang-format on

// Forward below neutral; a turn's lookup is 25 above val.
// clang-format off
const tracked_drive k_drive = {
    /* bands   count              travel  turn  forward     reverse      left       right       offset */
    k_bands,   std::size(k_bands), 2,     21,   right_back, right_flont, lift_back, lift_flont, 25,
};
// clang-format on
} // namespace

void car0103_middle(void) { drive_neutral(); }

void car0103_change(const uint8_t *valt) { tracked_change(k_drive, &modecount_car0103, valt); }

int32_t car0103_modecount(void) { return modecount_car0103; }

void car0103_state_reset(void) { modecount_car0103 = 0; }
