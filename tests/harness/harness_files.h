// Files for tests, benchmarks and the harness program: whole-file reads and writes, directory
// trees, lines and the lines that hold a text.
#pragma once

#include <string>
#include <vector>

// The file's bytes, or empty when it cannot be read.
std::string harness_read_file(const std::string &path);
// Creates or truncates the file and writes text to it; false when that failed.
bool harness_write_file(const std::string &path, const std::string &text);
// Writes text to a temporary file next to path and renames it over path, so a reader sees the
// old content or the new one, never half of it. Creates the missing directories.
bool harness_write_file_whole(const std::string &path, const std::string &text);
// Creates path and every missing directory above it (mode 0755); true when it exists after.
bool harness_make_dirs(const std::string &path);
// Removes path and everything below it, never following symbolic links. Empty path: nothing.
void harness_remove_tree(const std::string &path);

// The file's lines, without their line ends (none when it cannot be read).
std::vector<std::string> harness_read_lines(const std::string &path);
// The lines that contain text.
std::vector<std::string> harness_lines_with(const std::vector<std::string> &lines, const std::string &text);
bool harness_any_line_with(const std::vector<std::string> &lines, const std::string &text);
// The bytes of text as lower-case hex (the fakes name scenario files after an SSID this way).
std::string harness_hex(const std::string &text);
// How often what occurs in text (not overlapping).
int harness_count_of(const std::string &text, const std::string &what);
