// Whole-file reads and writes for tests (kept in the harness; these are the names the tests use).
#pragma once

#include <string>

#include "tests/harness/harness_files.h"

// The file's bytes, or empty when it cannot be read.
inline std::string test_read_file(const std::string &path) { return harness_read_file(path); }
// Creates or truncates the file and writes text to it.
inline void test_write_file(const std::string &path, const std::string &text) {
    harness_write_file(path, text);
}
