// The command worker: one owned thread and its queue. The session thread only hands a job over
// and goes straight on with the next message while a Wi-Fi change waits out its tens of seconds
// or a camera refresh waits for a window that does not answer.
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "modules/logger/mylog.h"
#include "modules/runtime/json_owner.h"
#include "modules/session/mqtt_dispatch.h"
#include "modules/session/mqtt_worker.h"

namespace {

// Overwrites every text of a tree: a job's copy of a password must not outlive the job.
void wipe_texts(cJSON *item) {
    for (; item != nullptr; item = item->next) {
        if (item->valuestring) memset(item->valuestring, 0, strlen(item->valuestring));
        wipe_texts(item->child);
    }
}

struct wiped_tree_free {
    void operator()(cJSON *tree) const {
        if (tree) wipe_texts(tree->child);
        cJSON_Delete(tree);
    }
};

struct job {
    const mqtt_message_row *row;
    std::unique_ptr<cJSON, wiped_tree_free> body;
};

// s_lock guards everything below it.
std::mutex s_lock;
std::condition_variable s_wake;
pthread_t s_thread;
bool s_running = false;
bool s_stopping = false;
bool s_busy = false;
std::deque<job> s_waiting;

void run(const job &j) {
    j.row->handler(j.body.get());
    my_zlog_debug("%s", j.row->done_line);
}

void *worker_loop(void *) {
    std::unique_lock<std::mutex> lock(s_lock);
    for (;;) {
        s_wake.wait(lock, [] { return s_stopping || !s_waiting.empty(); });
        if (s_stopping) break;
        job j = std::move(s_waiting.front());
        s_waiting.pop_front();
        s_busy = true;
        lock.unlock();
        run(j);
        j.body.reset();
        lock.lock();
        s_busy = false;
        s_wake.notify_all();
    }
    return nullptr;
}

} // namespace

int mqtt_worker_submit(const mqtt_message_row *row, const cJSON *body) {
    const mqtt_queue_class *cls = row->queue;
    std::lock_guard<std::mutex> lock(s_lock);
    if (!s_running || s_stopping) {
        my_zlog_warn("%s工作线程未运行，拒绝消息%d", cls->name, row->type);
        return MQTT_JOB_REFUSED;
    }
    for (const job &w : s_waiting) {
        if (w.row->queue != cls) continue;
        if (row->merges && w.row == row) {
            my_zlog_debug("%s", cls->merged_line);
            return MQTT_JOB_MERGED;
        }
        my_zlog_warn("%s操作进行中且已有请求等待，拒绝消息%d", cls->name, row->type);
        return MQTT_JOB_REFUSED;
    }
    job j{row, std::unique_ptr<cJSON, wiped_tree_free>(cJSON_Duplicate(body, true))};
    if (!j.body) {
        my_zlog_error("消息%d无法排队：内存不足", row->type);
        return MQTT_JOB_REFUSED;
    }
    s_waiting.push_back(std::move(j));
    s_wake.notify_all();
    return MQTT_JOB_QUEUED;
}

int mqtt_worker_start(void) {
    std::lock_guard<std::mutex> lock(s_lock);
    if (s_running) return 0;
    s_stopping = false;
    if (pthread_create(&s_thread, nullptr, worker_loop, nullptr) != 0) return -1;
    pthread_setname_np(s_thread, "car-worker");
    s_running = true;
    return 0;
}

void mqtt_worker_stop(void) {
    std::deque<job> dropped;
    {
        std::lock_guard<std::mutex> lock(s_lock);
        if (!s_running) return;
        s_stopping = true;
        dropped.swap(s_waiting);
    }
    s_wake.notify_all();
    pthread_join(s_thread, nullptr);
    std::lock_guard<std::mutex> lock(s_lock);
    s_running = false;
    s_busy = false;
    s_wake.notify_all();
}

void mqtt_worker_wait_idle(void) {
    std::unique_lock<std::mutex> lock(s_lock);
    s_wake.wait(lock, [] { return !s_running || (!s_busy && s_waiting.empty()); });
}
