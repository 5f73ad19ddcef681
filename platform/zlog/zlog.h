// A zlog-compatible logging library: the calls and levels the controller uses.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zlog_category_s zlog_category_t;

typedef enum {
    ZLOG_LEVEL_DEBUG = 20,
    ZLOG_LEVEL_INFO = 40,
    ZLOG_LEVEL_NOTICE = 60,
    ZLOG_LEVEL_WARN = 80,
    ZLOG_LEVEL_ERROR = 100,
    ZLOG_LEVEL_FATAL = 120
} zlog_level;

int zlog_init(const char *config);
zlog_category_t *zlog_get_category(const char *cname);
void vzlog(zlog_category_t *category, const char *file, size_t filelen, const char *func, size_t funclen,
           long line, int level, const char *format, va_list args);
void zlog_fini(void);

#ifdef __cplusplus
}
#endif
