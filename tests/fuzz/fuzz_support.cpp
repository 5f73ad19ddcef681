// Scratch directory and quiet standard error of the fuzz targets.
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/harness/harness_scratch_dir.h"

namespace {
// Removed when the fuzzer exits.
std::unique_ptr<harness_scratch_dir> g_scratch;
} // namespace

const std::string &fuzz_scratch_dir(void) {
    if (!g_scratch) {
        g_scratch.reset(new harness_scratch_dir("car-fuzz"));
        if (!g_scratch->ok()) abort();
    }
    return g_scratch->path();
}

void fuzz_quiet_stderr(void) {
    FILE *null = fopen("/dev/null", "we");
    if (null == nullptr) abort();
    stderr = null; // never closed: the code under test may write until the process ends
}
