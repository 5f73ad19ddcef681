// Stands in for the controller's logger in unit tests (kept in the harness).
#pragma once

#include "tests/harness/harness_log_capture.h"
