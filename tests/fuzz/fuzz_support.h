// What every fuzz target shares: a scratch directory for its files, and the code under test's
// own standard-error notes kept out of the run's output.
#pragma once

#include <string>

// A fresh directory below /tmp, removed when the process exits (kept with CAR_KEEP_TEST_DIRS).
const std::string &fuzz_scratch_dir(void);
// Points stdio's stderr at /dev/null for the code under test. libFuzzer keeps the stream it took
// at start-up and the sanitizers write to descriptor 2 themselves, so their reports still show.
void fuzz_quiet_stderr(void);
