// Whole-file reads and writes for tests.
#pragma once

#include <string>

// The file's bytes, or empty when it cannot be read.
std::string test_read_file(const std::string &path);
// Creates or truncates the file and writes text to it.
void test_write_file(const std::string &path, const std::string &text);
