// Tank 0206: right track on pin 2 for travel, left track on pin 21 for turns.
#pragma once

#include <cstdint>

void tank0206_middle(void);
void tank0206_change(const uint8_t *valt);
