// Fuzz target of the Wi-Fi scan: the two nmcli listings the scan reads, the active network and
// the networks in range, go through the same parsing and 3003 reply as nmcli's real output.
// Input: the active-network listing up to the first NUL, then the scan listing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "modules/services/network/wifi.h"
#include "modules/settings/settings.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("CAR_INSTALL_DIR", fuzz_scratch_dir().c_str(), 1);
    settings_load();
    fuzz_quiet_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input((const char *)data, size);
    size_t nul = input.find('\0');
    std::string active = input.substr(0, nul);
    std::string scan = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    std::lock_guard<std::mutex> lock(g_wifi_mutex);
    current_ssid[0] = '\0';
    wifi_current_from_listing(active);
    wifi_scan_reply(scan);
    return 0;
}
