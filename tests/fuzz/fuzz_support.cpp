// Scratch directory and quiet standard error of the fuzz targets.
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {
std::string g_scratch_dir;
void remove_scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(g_scratch_dir, ec);
}
} // namespace

const std::string &fuzz_scratch_dir(void) {
    if (g_scratch_dir.empty()) {
        char tmpl[] = "/tmp/car-fuzz-XXXXXX";
        const char *dir = mkdtemp(tmpl);
        if (dir == nullptr) abort();
        g_scratch_dir = dir;
        atexit(remove_scratch_dir);
    }
    return g_scratch_dir;
}

void fuzz_quiet_stderr(void) {
    FILE *null = fopen("/dev/null", "we");
    if (null == nullptr) abort();
    stderr = null; // never closed: the code under test may write until the process ends
}
