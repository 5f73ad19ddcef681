// A car-controller process for integration tests (the harness's controller; what cannot be set
// up or started is also a test failure, with the reason). Its own temporary install directory,
// trace file and fake-call log, a chosen environment, waits on its log and trace, and its exit
// status. The process runs in its own process group; the whole group is killed when the holder
// goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/harness/harness_controller.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_poll.h"
#include "tests/support/fake_log.h"

// Integration tests get these from tests/integration/CMakeLists.txt.
#ifndef CAR_CONTROLLER_PATH
#define CAR_CONTROLLER_PATH ""
#endif
#ifndef CAR_FAKES_DIR
#define CAR_FAKES_DIR ""
#endif

struct controller_options : harness_controller_options {
    controller_options() {
        binary = CAR_CONTROLLER_PATH;
        fakes_dir = CAR_FAKES_DIR;
    }
};

class controller_process : public harness_controller {
  public:
    explicit controller_process(const controller_options &opts = controller_options());

    // Starts the controller (see harness_controller::start); a failure is a test failure too.
    bool start();

    // Polls (every 20 ms, up to timeout_ms) until cond() holds; true if it did.
    static bool wait_until(const std::function<bool()> &cond, int timeout_ms = 30000) {
        return harness_wait_until(cond, timeout_ms);
    }
    static std::vector<std::string> read_lines(const std::string &path) { return harness_read_lines(path); }
    static std::string read_text(const std::string &path) { return harness_read_file(path); }
};
