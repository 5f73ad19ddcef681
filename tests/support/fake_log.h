// Reading the records the fake programs leave in $CAR_FAKE_LOG (kept in the harness).
#pragma once

#include "tests/harness/harness_fake_log.h"
