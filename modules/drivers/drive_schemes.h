// The drive schemes the model drivers are written in. Every model drives the two hardware PWM
// channels, pin 21 and pin 2, where 75 is neutral for the servo-type motor controllers; a model's
// file holds its tables, offsets and senses and hands them to the routine of its scheme.
#pragma once

#include <cstddef>
#include <cstdint>

// 75 on pin 21, then on pin 2.
void drive_neutral(void);

// The duty ladder of the servo-type controllers: neutral up to 49, then 4 and 5 steps off
// neutral up to 60 and 70, and one step more for every 10 above 70. sense is +1 above neutral,
// -1 below.
int duty_ladder(uint8_t v, int sense);

// Tracked: modes 1 and 2 drive the travel channel, modes 3 and 4 the turn channel, whose senses
// swap while the last travel command was a reverse. A band row holds the model's four columns in
// the order its table gives them; the scheme names the columns by index.
struct track_band {
    uint8_t upper;
    int column[4];
};

struct tracked_drive {
    const track_band *bands;
    size_t band_count;
    int travel_pin;
    int turn_pin;
    int forward;         // column of mode 1
    int reverse;         // column of mode 2
    int left;            // column of mode 3 after forward (of mode 4 after a reverse)
    int right;           // column of mode 4 after forward (of mode 3 after a reverse)
    uint8_t turn_offset; // added to val, modulo 256, before a turn's lookup
};

// *reversed is the remembered direction: 0 after forward or any travel command with val 0, 1
// after a reverse; turns, stops and other modes leave it alone.
void tracked_change(const tracked_drive &drive, int32_t *reversed, const uint8_t *valt);

// Wheeled: modes 1 and 2 set the speed on pin 21 by the model's own operations, modes 3 and 4
// steer the servo on pin 2 by the cars' steering tables.
struct wheeled_drive {
    void (*forward)(uint8_t val);
    void (*reverse)(uint8_t val);
    int rest; // pin 21 at rest
};

void wheeled_change(const wheeled_drive &drive, const uint8_t *valt);
// pin 21 to rest, then the steering to its centre.
void wheeled_stop(const wheeled_drive &drive);
