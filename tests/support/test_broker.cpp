// The harness's broker for GoogleTest: a failed start is reported as a test failure.
#include "tests/support/test_broker.h"

#include <gtest/gtest.h>

bool test_broker::start() {
    if (harness_broker::start()) return true;
    ADD_FAILURE() << error();
    return false;
}
