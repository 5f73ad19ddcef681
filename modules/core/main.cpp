// Entry point of the controller. Placeholder until the start-up sequence lands.
#include "modules/logger/mylog.h"

int main(void) { return 0; }
