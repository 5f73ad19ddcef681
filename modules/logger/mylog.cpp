// Placeholder logger: drops every record until the zlog-backed logger lands.
#include "modules/logger/mylog.h"

int mylog_init(void) { return 0; }
int logconf_create(void) { return 0; }
int create_log_dir_if_not_exist(const char *) { return 0; }
int logprject_Init(void) { return 0; }
void my_log_close(void) {}
void my_zlog_debug(const char *, ...) {}
void my_zlog_info(const char *, ...) {}
void my_zlog_notice(const char *, ...) {}
void my_zlog_warn(const char *, ...) {}
void my_zlog_error(const char *, ...) {}
void my_zlog_fatal(const char *, ...) {}
