// Reading the records the fake programs leave in $CAR_FAKE_LOG.
#pragma once

#include <string>
#include <vector>

// One call of a fake: the program name followed by its arguments.
using fake_call = std::vector<std::string>;

// All records in the file, in call order (none when the file is missing).
std::vector<fake_call> fake_log_read(const std::string &path);
// Only the calls of one program.
std::vector<fake_call> fake_log_calls(const std::string &path, const std::string &program);
