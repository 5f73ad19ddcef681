// The tracked and wheeled drive routines, the neutral of the two channels and the duty ladder.
#include "modules/drivers/drive_schemes.h"

#include "modules/drivers/bands.h"
#include "modules/drivers/car_steering.h"
#include "platform/wiringpi/wiringPi.h"

void drive_neutral(void) {
    pwmWrite(21, 75);
    pwmWrite(2, 75);
}

int duty_ladder(uint8_t v, int sense) {
    int steps;
    if (v <= 49) steps = 0;
    else if (v <= 60) steps = 4;
    else if (v <= 70) steps = 5;
    else steps = 5 + (v - 70) / 10;
    return 75 + sense * steps;
}

namespace {
// Writes the column's value of x's band to the pin; nothing above the last band.
void write_band(const tracked_drive &d, int pin, int column, uint8_t x) {
    if (const track_band *b = band_of(d.bands, d.band_count, x)) pwmWrite(pin, b->column[column]);
}
} // namespace

void tracked_change(const tracked_drive &d, int32_t *reversed, const uint8_t *valt) {
    uint8_t mode = valt[1];
    uint8_t val = valt[2];
    if (mode == 1) {
        write_band(d, d.travel_pin, d.forward, val);
        *reversed = 0;
    } else if (mode == 2) {
        write_band(d, d.travel_pin, d.reverse, val);
        *reversed = 1;
    }
    if ((mode == 1 || mode == 2) && val == 0) *reversed = 0;

    uint8_t t = (uint8_t)(val + d.turn_offset);
    if (mode == 3) write_band(d, d.turn_pin, *reversed ? d.right : d.left, t);
    else if (mode == 4) write_band(d, d.turn_pin, *reversed ? d.left : d.right, t);
}

namespace {
void steer(bool (*angle_of)(uint8_t, int *), uint8_t val) {
    int angle;
    if (angle_of(val, &angle)) car_steering_write(angle);
}
} // namespace

void wheeled_change(const wheeled_drive &d, const uint8_t *valt) {
    uint8_t mode = valt[1];
    uint8_t val = valt[2];
    switch (mode) {
    case 1: d.forward(val); break;
    case 2: d.reverse(val); break;
    case 3: steer(car_steering_left_angle, val); break;
    case 4: steer(car_steering_right_angle, val); break;
    default: break;
    }
}

void wheeled_stop(const wheeled_drive &d) {
    pwmWrite(21, d.rest);
    car_steering_write(90);
}
