// Placeholder: the zlog-compatible library is not written yet.
#include "platform/zlog/zlog.h"

extern "C" {
int zlog_init(const char *) { return -1; }
zlog_category_t *zlog_get_category(const char *) { return nullptr; }
void vzlog(zlog_category_t *, const char *, size_t, const char *, size_t, long, int, const char *, va_list) {}
void zlog_fini(void) {}
}
