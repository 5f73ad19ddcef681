// The controller's log: one file, one category, six printf-style calls.
#pragma once

#include <string>

#include "modules/logger/text_cut.h"

int mylog_init(void);
int logconf_create(void);
int create_log_dir_if_not_exist(const char *path);
int logprject_Init(void);
void my_log_close(void);

// Texts from outside (a message's fields, a program's output, a server's reply) are logged cut
// to this many bytes ("%.*s", mylog_outside(text), text), so no input can flood the log; the cut
// falls on a character boundary.
constexpr int MYLOG_OUTSIDE_MAX = 128;
inline int mylog_outside(const char *text) { return (int)utf8_cut_length(text, MYLOG_OUTSIDE_MAX); }

void my_zlog_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The built-in zlog configuration, written when the file is missing, naming the given log file.
std::string mylog_config_text(const std::string &log_path);
