// Fuzz target of the device ID file: its bytes are read as start-up reads them, the model is
// resolved and the topics built (on the simulated board, with the long pause scaled to nothing),
// and the rest program's reading of the same file must name the same model.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "modules/drivers/control.h"
#include "modules/identity/device.h"
#include "modules/identity/testing.h"
#include "modules/outputs/testing.h"
#include "modules/settings/settings.h"
#include "platform/wiringpi/wiringPi.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
std::string g_id_path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string &dir = fuzz_scratch_dir();
    setenv("CAR_INSTALL_DIR", dir.c_str(), 1);
    setenv("CAR_TEST_TIME_SCALE", "0", 1);
    unsetenv("CAR_SIM_TRACE");
    settings_load();
    g_id_path = settings_install_path("Deviceld.txt");
    if (wiringPiSetup() != 0) abort();
    fuzz_quiet_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(g_id_path.c_str(), "we");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);

    // Without content or backup start-up would wait for the file: the reader of the rest
    // program says so at once, and only then is start-up's reader asked.
    char now[DEVICE_ID_TEXT_MAX];
    if (device_id_read_now(now, sizeof now) == 0) {
        int32_t rest_model = device_model_type(now);
        if (device_id_file_init() != 0) abort();
        device_mqtt_topic_init();
        if (g_device_type.load() != rest_model) abort();
    }
    device_identity_reset();
    output_registry_reset();
    g_device_type = 0;
    return 0;
}
