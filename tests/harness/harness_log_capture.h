// Stands in for the controller's logger in unit tests: keeps every record in memory. Link the
// object library car_test_log_capture (it always wins over the real logger).
#pragma once

#include <string>
#include <vector>

enum log_level { LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARN, LOG_ERROR, LOG_FATAL };

struct log_record {
    log_level level;
    std::string text;
};

std::vector<log_record> log_records(void);
void log_records_clear(void);
// How many records carry exactly this level and text.
int log_count(log_level level, const std::string &text);
