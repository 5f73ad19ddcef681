// Tank 0203: differential steering, both tracks per command.
#pragma once

#include <cstdint>

void tank0203_middle(void);
void tank0203_change(const uint8_t *valt);
