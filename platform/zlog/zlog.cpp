// A zlog-compatible logging library: reads the zlog configuration format as far as the
// controller uses it and appends each formatted record to its rule's file with one write.
#include "platform/zlog/zlog.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/zlog/zlog_internal.h"
#include "platform/zlog/zlog_test.h"

using namespace zlog_impl;

namespace zlog_impl {
std::atomic<uint64_t> g_config_generation{0};
} // namespace zlog_impl

namespace {

std::mutex g_state_lock; // guards g_config and g_categories (init, lookup, fini)
std::unique_ptr<config> g_config;
std::vector<std::unique_ptr<zlog_category_s>> g_categories;
std::atomic<zlog_now_fn> g_now{nullptr};

void clock_now(struct timespec *ts) {
    zlog_now_fn fn = g_now.load();
    if (fn) fn(ts);
    else clock_gettime(CLOCK_REALTIME, ts);
}

thread_local std::vector<char> t_msg;
thread_local std::string t_line;

} // namespace

extern "C" {

int zlog_init(const char *config_path) {
    std::lock_guard<std::mutex> lk(g_state_lock);
    if (g_config || !config_path) return -1;
    auto cfg = std::make_unique<config>();
    if (!load_config(config_path, *cfg)) return -1;
    g_config = std::move(cfg);
    g_config_generation.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

zlog_category_t *zlog_get_category(const char *cname) {
    std::lock_guard<std::mutex> lk(g_state_lock);
    if (!g_config || !cname || !*cname) return nullptr;
    for (const auto &c : g_categories)
        if (c->name == cname) return c.get();
    auto c = std::make_unique<zlog_category_s>();
    c->name = cname;
    c->cfg = g_config.get();
    for (const auto &r : g_config->rules)
        if (r->category == "*" || r->category == cname) c->rules.push_back(r.get());
    g_categories.push_back(std::move(c));
    return g_categories.back().get();
}

void vzlog(zlog_category_t *category, const char *file, size_t filelen, const char *func, size_t funclen,
           long line, int level, const char *format, va_list args) {
    if (!category || !format) return;
    const level_row *lr = level_by_number(level);
    if (!lr) return; // a level the library does not define
    record rec{category, file, filelen, func, funclen, line, lr, {}, {}, nullptr, 0};
    bool formatted = false;
    for (rule *r : category->rules) {
        bool match = r->op == OP_AT_LEAST ? level >= r->level
                     : r->op == OP_EXACT  ? level == r->level
                                          : level != r->level;
        if (!match) continue;
        const config &cfg = *category->cfg;
        if (!formatted) {
            clock_now(&rec.ts);
            local_time(rec.ts.tv_sec, &rec.tm);
            format_message(t_msg, cfg, format, args, &rec.msglen);
            rec.msg = t_msg.data();
            formatted = true;
        }
        render(*r->fmt, rec, cfg.buf_max, &t_line);
        long today =
            days_from_civil(rec.tm.tm_year + 1900L, (unsigned)rec.tm.tm_mon + 1, (unsigned)rec.tm.tm_mday);
        std::lock_guard<std::mutex> lk(r->lock);
        ensure_file_locked(*r, cfg, rec.ts, today, t_line.size());
        if (r->fd < 0) continue;
        // One append write per record: records of different threads never interleave.
        ssize_t w;
        do {
            w = write(r->fd, t_line.data(), t_line.size());
        } while (w < 0 && errno == EINTR);
        if (w > 0) r->file_size += (size_t)w;
    }
    // A rare very long record must not keep its buffers for the thread's lifetime.
    if (t_msg.capacity() > 64 * 1024) std::vector<char>().swap(t_msg);
    if (t_line.capacity() > 64 * 1024) std::string().swap(t_line);
}

void zlog_fini(void) {
    std::lock_guard<std::mutex> lk(g_state_lock);
    if (!g_config) return;
    for (auto &r : g_config->rules) {
        std::lock_guard<std::mutex> rl(r->lock);
        if (r->fd >= 0) close(r->fd);
        r->fd = -1;
    }
    g_categories.clear();
    g_config.reset();
}

void zlog_test_set_now(zlog_now_fn fn) { g_now.store(fn); }

} // extern "C"
