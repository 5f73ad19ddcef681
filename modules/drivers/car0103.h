// Excavator 0103: travel on pin 2, turns on pin 21, turn sense by the remembered direction.
#pragma once

#include <cstdint>

void car0103_middle(void);
void car0103_change(const uint8_t *valt);
