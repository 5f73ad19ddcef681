// Tank 0206: laid out as 0202 with gentler bands, a turn offset of 10 and the senses of the
// two turn modes swapped.
#include "modules/drivers/tank0206.h"

#include <iterator>

#include "modules/drivers/drive_schemes.h"

namespace {
// 0 after forward (or any travel command with val 0), 1 after reverse; stops leave it alone.
int32_t modecount_tank0206 = 0;

// The columns of k_bands: pin 21 by turns, pin 2 by travel.
enum { lift_flont, lift_back, right_flont, right_back };

// The last band jumps by three steps, and the right reverse column ends at 55, not 56.
// clang-format off
const track_band k_bands[] = {
    { 49, 75, 75, 75, 75},
    { 55, 76, 74, 76, 74},
    { 60, 77, 73, 77, 73},
    { 65, 78, 72, 78, 72},
    { 70, 79, 71, 79, 71},
    { 75, 80, 70, 80, 70},
    { 90, 81, 69, 81, 69},
    {100, 82, 68, 82, 68},
    {110, 83, 67, 83, 67},
    {120, 84, 66, 84, 66},
    {130, 85, 65, 85, 65},
    {140, 86, 64, 86, 64},
    {150, 87, 63, 87, 63},
    {160, 88, 62, 88, 62},
    {170, 89, 61, 89, 61},
    {180, 90, 60, 90, 60},
    {190, 91, 59, 91, 59},
    {200, 94, 56, 94, 55},
};
// clang-format on

// Forward above neutral; the turn senses of 0202 swapped, lookup 10 above val.
// clang-format off
const tracked_drive k_drive = {
    /* bands   count              travel  turn  forward      reverse     left        right       offset */
    k_bands,   std::size(k_bands), 2,     21,   right_flont, right_back, lift_flont, lift_back,  10,
};
// clang-format on
} // namespace

void tank0206_middle(void) { drive_neutral(); }

void tank0206_change(const uint8_t *valt) { tracked_change(k_drive, &modecount_tank0206, valt); }

void tank0206_state_reset(void) { modecount_tank0206 = 0; }
