// Car 0102: motor stage with a direction level on pin 26 and a duty on pin 21, steering on pin 2.
#pragma once

#include <cstdint>

void car0102_speed_stop(void);
void car0102_speed_change(const uint8_t *valt);
