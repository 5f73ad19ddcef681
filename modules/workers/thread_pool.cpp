// The worker pool: workers take tasks in order, the pool grows by one worker when tasks pile
// up, and the reaper asks surplus workers to retire once the work has drained.
#include "modules/workers/thread_pool.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

const long k_reaper_pause_s = 1;

void free_node(task_node_t *node) {
    free(node->task_arg);
    free(node);
}

int32_t pending_of(thread_pool_t *pool) {
    pthread_mutex_lock(&pool->tasks.queue_lock);
    int32_t pending = pool->tasks.pending;
    pthread_mutex_unlock(&pool->tasks.queue_lock);
    return pending;
}

void *worker_thread(void *arg) {
    thread_pool_t *pool = static_cast<thread_pool_t *>(arg);
    pthread_mutex_lock(&pool->pool_lock);
    pool->alive++;
    pthread_mutex_unlock(&pool->pool_lock);
    for (;;) {
        task_node_t *node = task_queue_remove(&pool->tasks, pool);
        if (!node) break;
        if (!node->task_fn) {
            free_node(node);
            pthread_mutex_lock(&pool->pool_lock);
            pool->retiring--;
            pthread_mutex_unlock(&pool->pool_lock);
            break;
        }
        node->task_fn(node->task_arg);
        free_node(node);
        pthread_mutex_lock(&pool->pool_lock);
        pthread_cond_signal(&pool->task_done);
        pthread_mutex_unlock(&pool->pool_lock);
    }
    pthread_mutex_lock(&pool->pool_lock);
    pool->alive--;
    pthread_mutex_unlock(&pool->pool_lock);
    return nullptr;
}

// The reaper's pause between rounds, cut short only by a stopping pool.
void reaper_pause_locked(thread_pool_t *pool) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += k_reaper_pause_s;
    while (!pool->stopping) {
        if (pthread_cond_timedwait(&pool->task_done, &pool->pool_lock, &until) == ETIMEDOUT) break;
    }
}

void *reaper_thread(void *arg) {
    thread_pool_t *pool = static_cast<thread_pool_t *>(arg);
    pthread_mutex_lock(&pool->pool_lock);
    for (;;) {
        if (pool->stopping) break;
        for (;;) {
            int32_t pending = pending_of(pool);
            bool idle_enough = pool->alive <= pool->min_workers || (pending > 0 && pool->alive <= pending);
            if (!idle_enough) break;
            pthread_cond_wait(&pool->task_done, &pool->pool_lock);
            if (pool->stopping) break;
        }
        if (pool->stopping) break;
        // Requests already on their way count against the surplus, so that workers still
        // busy when the next round comes are not asked twice and the pool keeps its minimum.
        int32_t surplus = pool->alive - pool->min_workers - pool->retiring;
        for (int32_t i = 0; i < surplus; i++) {
            if (task_queue_add(&pool->tasks, nullptr, nullptr) != 0) break;
            pool->retiring++;
        }
        reaper_pause_locked(pool);
    }
    pthread_mutex_unlock(&pool->pool_lock);
    return nullptr;
}

// Tells every worker to end; called with no lock held.
void stop_workers(thread_pool_t *pool) {
    pthread_mutex_lock(&pool->pool_lock);
    pool->stopping = true;
    pthread_mutex_lock(&pool->tasks.queue_lock);
    pthread_cond_broadcast(&pool->tasks.not_empty);
    pthread_mutex_unlock(&pool->tasks.queue_lock);
    pthread_cond_signal(&pool->task_done);
    pthread_mutex_unlock(&pool->pool_lock);
}

void release_pool(thread_pool_t *pool) {
    task_node_t *node = pool->tasks.first_task;
    while (node) {
        task_node_t *next = node->next_task;
        free_node(node);
        node = next;
    }
    pthread_cond_destroy(&pool->task_done);
    pthread_mutex_destroy(&pool->pool_lock);
    pthread_cond_destroy(&pool->tasks.not_empty);
    pthread_mutex_destroy(&pool->tasks.queue_lock);
    free(pool->workers);
    delete pool;
}

} // namespace

int task_queue_init(task_queue_t *queue) {
    queue->first_task = nullptr;
    queue->last_task = nullptr;
    queue->pending = 0;
    if (pthread_mutex_init(&queue->queue_lock, nullptr) != 0) return -1;
    if (pthread_cond_init(&queue->not_empty, nullptr) != 0) {
        pthread_mutex_destroy(&queue->queue_lock);
        return -1;
    }
    return 0;
}

int task_queue_add(task_queue_t *queue, task_fn_t fn, void *arg) {
    task_node_t *node = static_cast<task_node_t *>(malloc(sizeof *node));
    if (!node) return -1;
    node->task_fn = fn;
    node->task_arg = arg;
    node->next_task = nullptr;
    pthread_mutex_lock(&queue->queue_lock);
    if (queue->last_task) queue->last_task->next_task = node;
    else queue->first_task = node;
    queue->last_task = node;
    queue->pending++;
    pthread_cond_signal(&queue->not_empty);
    pthread_mutex_unlock(&queue->queue_lock);
    return 0;
}

task_node_t *task_queue_remove(task_queue_t *queue, thread_pool_t *pool) {
    pthread_mutex_lock(&queue->queue_lock);
    while (queue->pending == 0 && !pool->stopping) pthread_cond_wait(&queue->not_empty, &queue->queue_lock);
    task_node_t *node = nullptr;
    if (queue->pending > 0) {
        node = queue->first_task;
        queue->first_task = node->next_task;
        if (!queue->first_task) queue->last_task = nullptr;
        queue->pending--;
    }
    pthread_mutex_unlock(&queue->queue_lock);
    return node;
}

thread_pool_t *thread_pool_init(int32_t min_workers, int32_t max_workers) {
    if (min_workers <= 0 || max_workers <= 0 || min_workers > max_workers) {
        errno = EINVAL;
        return nullptr;
    }
    thread_pool_t *pool = new (std::nothrow) thread_pool_t;
    if (!pool) return nullptr;
    pool->workers = static_cast<pthread_t *>(calloc((size_t)max_workers, sizeof(pthread_t)));
    if (!pool->workers) {
        delete pool;
        return nullptr;
    }
    if (task_queue_init(&pool->tasks) != 0) {
        free(pool->workers);
        delete pool;
        return nullptr;
    }
    pool->min_workers = min_workers;
    pool->max_workers = max_workers;
    pool->spawned = min_workers;
    pool->alive = 0;
    pool->retiring = 0;
    pool->stopping = false;
    if (pthread_mutex_init(&pool->pool_lock, nullptr) != 0) {
        pthread_cond_destroy(&pool->tasks.not_empty);
        pthread_mutex_destroy(&pool->tasks.queue_lock);
        free(pool->workers);
        delete pool;
        return nullptr;
    }
    pthread_condattr_t attr;
    bool made = pthread_condattr_init(&attr) == 0;
    if (made) {
        made = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
               pthread_cond_init(&pool->task_done, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!made) {
        pthread_mutex_destroy(&pool->pool_lock);
        pthread_cond_destroy(&pool->tasks.not_empty);
        pthread_mutex_destroy(&pool->tasks.queue_lock);
        free(pool->workers);
        delete pool;
        return nullptr;
    }
    for (int32_t i = 0; i < min_workers; i++) {
        if (pthread_create(&pool->workers[i], nullptr, worker_thread, pool) != 0) {
            stop_workers(pool);
            for (int32_t j = 0; j < i; j++) pthread_join(pool->workers[j], nullptr);
            release_pool(pool);
            return nullptr;
        }
    }
    if (pthread_create(&pool->reaper, nullptr, reaper_thread, pool) != 0) {
        stop_workers(pool);
        for (int32_t j = 0; j < min_workers; j++) pthread_join(pool->workers[j], nullptr);
        release_pool(pool);
        return nullptr;
    }
    return pool;
}

int thread_pool_add_task(thread_pool_t *pool, task_fn_t fn, const int32_t *arg) {
    if (!pool || !fn) return -1;
    int32_t *cell = static_cast<int32_t *>(malloc(sizeof *cell));
    if (!cell) return -1;
    *cell = arg ? *arg : 0;
    pthread_mutex_lock(&pool->pool_lock);
    if (pool->stopping) {
        pthread_mutex_unlock(&pool->pool_lock);
        free(cell);
        return -1;
    }
    if (pending_of(pool) > pool->alive && pool->spawned < pool->max_workers) {
        if (pthread_create(&pool->workers[pool->spawned], nullptr, worker_thread, pool) == 0) pool->spawned++;
    }
    // Queued before the lock is released, so a pool that stops next still runs the task.
    int rc = task_queue_add(&pool->tasks, fn, cell);
    pthread_mutex_unlock(&pool->pool_lock);
    if (rc != 0) {
        free(cell);
        return -1;
    }
    return 0;
}

void thread_pool_destroy(thread_pool_t *pool) {
    if (!pool) return;
    stop_workers(pool);
    pthread_mutex_lock(&pool->pool_lock);
    int32_t spawned = pool->spawned;
    pthread_mutex_unlock(&pool->pool_lock);
    for (int32_t i = 0; i < spawned; i++) pthread_join(pool->workers[i], nullptr);
    pthread_join(pool->reaper, nullptr);
    release_pool(pool);
}
