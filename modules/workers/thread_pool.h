// A small pool of worker threads with a first-in-first-out queue, bounds on the number of
// workers, growth when tasks pile up, and a reaper that retires surplus idle workers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

typedef void (*task_fn_t)(void *arg);

struct task_node_t {
    task_fn_t task_fn; // null: a retire request of the reaper
    void *task_arg;    // the task's own copy of the caller's argument
    task_node_t *next_task;
};

struct task_queue_t {
    task_node_t *first_task;
    task_node_t *last_task;
    int32_t pending;
    pthread_mutex_t queue_lock; // guards the three fields above
    pthread_cond_t not_empty;
};

// Lock order: pool_lock before queue_lock, never the other way round.
struct thread_pool_t {
    pthread_t *workers; // slot i: the i-th worker ever created; slots are never reused
    pthread_t reaper;
    int32_t spawned;
    int32_t min_workers;
    int32_t max_workers;
    int32_t alive;
    int32_t retiring; // retire requests queued and not yet taken by a worker
    task_queue_t tasks;
    std::atomic<bool> stopping;
    pthread_mutex_t pool_lock; // guards spawned, alive, retiring and the setting of stopping
    pthread_cond_t task_done;
};

// Null with errno EINVAL for bad bounds (1 <= min <= max), null on any other failure.
thread_pool_t *thread_pool_init(int32_t min_workers, int32_t max_workers);
// 0 queued, -1 refused (null pool or function, stopping pool) or out of memory. The value at
// arg (0 when arg is null) is copied now; the task gets a pointer to its own copy.
int thread_pool_add_task(thread_pool_t *pool, task_fn_t fn, const int32_t *arg);
// Stops the pool: queued tasks still run, then workers and reaper are joined and all freed.
void thread_pool_destroy(thread_pool_t *pool);

int task_queue_init(task_queue_t *queue);
int task_queue_add(task_queue_t *queue, task_fn_t fn, void *arg);
// The oldest task, or null once the pool is stopping and the queue is empty.
task_node_t *task_queue_remove(task_queue_t *queue, thread_pool_t *pool);
