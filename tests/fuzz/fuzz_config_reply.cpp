// Fuzz target of the configuration server's reply: the bytes arrive in pieces through the
// transfer's write callback, as the HTTP library would hand them over, and the collected text is
// then read for the buzzer, alarm-voltage and firing-speed settings.
// Input: one byte choosing the piece size (1 to 256 bytes), then the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "modules/provisioning/device_config.h"
#include "modules/provisioning/provisioning.h"
#include "modules/provisioning/testing.h"
#include "modules/settings/settings.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t piece = (size_t)data[0] + 1;
    data++;
    size--;
    http_response reply{(char *)malloc(1), 0};
    if (!reply.memory) abort();
    reply.memory[0] = '\0';
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        if (WriteMemoryCallback((void *)(data + at), 1, n, &reply) != n) break;
    }
    analysis_request_json(reply.memory);
    free(reply.memory);
    // Each input starts from the built-in settings.
    device_config_err_code_reset();
    g_warn_voltage_value = 10.7;
    g_err_voltage_value = 9.7;
    g_enable_buzzer_value = false;
    g_shot_speed_value = 0.5;
    return 0;
}
