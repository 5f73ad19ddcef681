// Tank 0202: right track on pin 2 for travel, left track on pin 21 for turns.
#pragma once

#include <cstdint>

void tank0202_middle(void);
void tank0202_change(const uint8_t *valt);
