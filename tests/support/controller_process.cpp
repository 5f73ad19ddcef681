// The harness's controller process for GoogleTest: set-up and start failures are test failures.
#include "tests/support/controller_process.h"

#include <gtest/gtest.h>

controller_process::controller_process(const controller_options &opts) : harness_controller(opts) {
    if (!ok()) ADD_FAILURE() << error();
}

bool controller_process::start() {
    if (harness_controller::start()) return true;
    ADD_FAILURE() << error();
    return false;
}
