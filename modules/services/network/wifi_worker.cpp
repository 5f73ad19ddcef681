// The Wi-Fi worker: the scans and network changes that messages request run on a thread of
// their own, one at a time and in order, so the session thread that queues them goes straight
// on with drive commands while a change waits out its tens of seconds.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <cjson/cJSON.h>

#include "modules/logger/mylog.h"
#include "modules/services/network/network.h"

namespace {

struct wifi_job {
    int message_type; // 2003 scan, 2004 change
    std::string ssid;
    std::string password;
};

// The job's copy of a password does not outlive the job.
void forget(std::optional<wifi_job> *job) {
    if (*job) std::fill((*job)->password.begin(), (*job)->password.end(), '\0');
    job->reset();
}

// s_jobs_lock guards everything below it. One job may wait behind the one that runs: enough
// for a scan asked for during a change, and a bound on what a flood of requests can pile up.
std::mutex s_jobs_lock;
std::condition_variable s_jobs_wake;
pthread_t s_worker;
bool s_running = false;
bool s_stopping = false;
bool s_busy = false;
std::optional<wifi_job> s_waiting;

void run_job(const wifi_job &job) {
    if (job.message_type == 2003) {
        scan_wifi_json();
        return;
    }
    wifi_change_run(job.ssid.c_str(), job.password.c_str());
}

void *worker_loop(void *) {
    std::unique_lock<std::mutex> lock(s_jobs_lock);
    for (;;) {
        s_jobs_wake.wait(lock, [] { return s_stopping || s_waiting.has_value(); });
        if (s_stopping) break;
        std::optional<wifi_job> job;
        job.swap(s_waiting);
        s_busy = true;
        lock.unlock();
        run_job(*job);
        forget(&job);
        lock.lock();
        s_busy = false;
        s_jobs_wake.notify_all();
    }
    return nullptr;
}

int enqueue(wifi_job job) {
    std::lock_guard<std::mutex> lock(s_jobs_lock);
    if (!s_running || s_stopping) {
        my_zlog_warn("WiFi工作线程未运行，拒绝消息%d", job.message_type);
        return WIFI_REQUEST_REFUSED;
    }
    if (s_waiting) {
        // A scan already waiting answers this one too: its 3003 goes to every listener.
        if (job.message_type == 2003 && s_waiting->message_type == 2003) {
            my_zlog_debug("WiFi查询已在等待，合并");
            return WIFI_REQUEST_MERGED;
        }
        my_zlog_warn("WiFi操作进行中且已有请求等待，拒绝消息%d", job.message_type);
        return WIFI_REQUEST_REFUSED;
    }
    s_waiting.emplace(std::move(job));
    s_jobs_wake.notify_all();
    return WIFI_REQUEST_QUEUED;
}

} // namespace

int wifi_worker_start(void) {
    std::lock_guard<std::mutex> lock(s_jobs_lock);
    if (s_running) return 0;
    s_stopping = false;
    if (pthread_create(&s_worker, nullptr, worker_loop, nullptr) != 0) return -1;
    pthread_setname_np(s_worker, "car-wifi");
    s_running = true;
    return 0;
}

void wifi_worker_stop(void) {
    {
        std::lock_guard<std::mutex> lock(s_jobs_lock);
        if (!s_running) return;
        s_stopping = true;
        forget(&s_waiting);
    }
    s_jobs_wake.notify_all();
    pthread_join(s_worker, nullptr);
    std::lock_guard<std::mutex> lock(s_jobs_lock);
    s_running = false;
    s_busy = false;
}

void wifi_worker_wait_idle(void) {
    std::unique_lock<std::mutex> lock(s_jobs_lock);
    s_jobs_wake.wait(lock, [] { return !s_running || (!s_busy && !s_waiting); });
}

int wifi_request_scan(void) { return enqueue(wifi_job{2003, "", ""}); }

int wifi_request_change(const cJSON *body) {
    const cJSON *ssid = cJSON_GetObjectItemCaseSensitive(body, "wifi_ssid");
    const cJSON *password = cJSON_GetObjectItemCaseSensitive(body, "wifi_password");
    // An incomplete request is ignored, as the change itself would: nothing queued, nothing said.
    if (!cJSON_IsString(ssid) || !cJSON_IsString(password)) return WIFI_REQUEST_IGNORED;
    return enqueue(wifi_job{2004, ssid->valuestring, password->valuestring});
}
