// Fuzz target of the message path: arbitrary payload bytes go through the same copy, parse
// and dispatch as a message from the broker, with the authorisation state kept across inputs.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/drivers/control.h"
#include "modules/identity/device.h"
#include "modules/session/mqtt_session.h"
#include "modules/session/mqtt_worker.h"
#include "modules/session/testing.h"
#include "modules/settings/settings.h"
#include "platform/wiringpi/wiringPi.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Keep every side effect inside a scratch directory: no install files of the host, and no
    // programs at all (an empty search directory), so 2011 and the Wi-Fi commands start nothing.
    const std::string &dir = fuzz_scratch_dir();
    std::string bin = std::string(dir) + "/bin";
    std::string install = std::string(dir) + "/install";
    if (mkdir(bin.c_str(), 0755) != 0 || mkdir(install.c_str(), 0755) != 0) abort();
    setenv("CAR_INSTALL_DIR", install.c_str(), 1);
    setenv("CAR_SIM_BIN_DIRS", bin.c_str(), 1);
    setenv("CAR_TEST_TIME_SCALE", "0.001", 1);
    setenv("CAR_BROKER_HOST", "127.0.0.1", 1);
    unsetenv("CAR_SIM_TRACE");
    settings_load();
    // A configured model, so drive and pin commands reach a driver on the simulated board.
    if (wiringPiSetup() != 0) abort();
    device_init(101);
    // The worker rows run too; each input waits for them, so one input's jobs never meet the next.
    if (mqtt_worker_start() != 0) abort();
    // Joined before the worker's lock and condition are destroyed at exit.
    atexit([] { mqtt_worker_stop(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The server's topic, from which every type (the verification answer too) is taken.
    mqtt_message_handle(mqtt_topic_ser2dev_number(), data, size);
    mqtt_worker_wait_idle();
    return 0;
}
