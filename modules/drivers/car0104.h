// Bulldozer 0104: speed on pin 21, three steering positions on pin 2.
#pragma once

#include <cstdint>

void car0104_stop(void);
void car0104_change(const uint8_t *valt);
