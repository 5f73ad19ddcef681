// Audio playback: the 2001 request fields, the player thread's wait-play-report cycle, and the
// sound card's attachment to the sound server at start-up.
#include <pthread.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/logger/text_cut.h"
#include "modules/publish/mqtt_publish.h"
#include "modules/runtime/core.h"
#include "modules/runtime/json_owner.h"
#include "modules/runtime/proc.h"
#include "modules/services/media/media.h"

namespace {

// The current audio request (message 2001). The handler writes it; the player reads it and
// writes the outcome. Every field changes only under g_audio_mutex, so the player's wait sees
// each change and never a half-written text.
std::mutex g_audio_mutex;
char urlbuf[512] = "";     // link to play, at most 511 bytes
char keybuf[256] = "";     // the request's key, at most 255 bytes; echoed back
int32_t audio_status = 7;  // 0 play, 1 played, 2 failed, 5 no key, 7 nothing yet
double audio_volume = 0.8; // the player's volume factor (1.0: unchanged)

// A clip, a horn or a spoken message: ten minutes is longer than any of them, and a player stuck
// on a stream that never ends gives the audio thread back then.
const proc_job k_player_job = {10 * 60 * 1000, false};
// Loading a module answers within a second; a sound server that does not answer in ten is not
// going to.
const proc_job k_pactl_job = {10000, false};

// Wakes the player when the handler changes the request; waited on with g_audio_mutex.
std::condition_variable s_audio_wake;

std::string volume_filter(double volume) {
    int n = snprintf(nullptr, 0, "volume=%1f", volume);
    if (n < 0) return "volume=1.000000";
    std::string text((size_t)n, '\0');
    snprintf(&text[0], (size_t)n + 1, "volume=%1f", volume);
    return text;
}

// Plays one link and returns the outcome status: 1 when the player ran to its end, 2 otherwise.
int32_t play_link(const std::string &link, double volume) {
    bool failed = false;
    if (link.empty() || link[0] == '-') {
        // An empty link cannot play, and one beginning with "-" would be read as a player option.
        my_zlog_error("播放失败: 链接为空或以'-'开头");
        failed = true;
    } else {
        int status = proc_run({"sudo", "ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", "-af",
                               volume_filter(volume), link},
                              k_player_job);
        if (status < 0) {
            my_zlog_error("播放失败");
            failed = true;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed = true;
        }
    }
    if (failed) {
        my_zlog_warn("播放失败或中断: %.*s ", mylog_outside(link.c_str()), link.c_str());
        return 2;
    }
    my_zlog_debug("播放已成功完成 : %.*s ", mylog_outside(link.c_str()), link.c_str());
    return 1;
}

} // namespace

int audio_init(void) {
    int mic = proc_shell("pactl load-module module-alsa-source device=hw:2,0", k_pactl_job);
    delay_s(3);
    int speaker = proc_shell("pactl load-module module-alsa-sink device=hw:2,0", k_pactl_job);
    if (mic == 0 && speaker == 0) {
        my_zlog_debug("命令执行成功！");
        return 0;
    }
    if (mic != 0) my_zlog_warn("麦命令执行失败，返回状态码: %d", mic);
    if (speaker != 0) my_zlog_warn("喇叭命令执行失败，返回状态码: %d", speaker);
    return -1;
}

void audioplay_mqtt_receive(const cJSON *body) {
    const cJSON *link = cJSON_GetObjectItemCaseSensitive(body, "audioLink");
    const cJSON *key = cJSON_GetObjectItemCaseSensitive(body, "key");
    const cJSON *status = cJSON_GetObjectItemCaseSensitive(body, "status");
    const cJSON *volume = cJSON_GetObjectItemCaseSensitive(body, "volume");
    {
        std::lock_guard<std::mutex> lock(g_audio_mutex);
        if (cJSON_IsString(link) && link->valuestring) {
            my_zlog_debug("音频链接: %.*s", mylog_outside(link->valuestring), link->valuestring);
            utf8_copy_cut(urlbuf, sizeof urlbuf, link->valuestring);
        } else {
            my_zlog_warn("错误：无法解析音频链接字段");
        }
        if (cJSON_IsString(key) && key->valuestring) {
            my_zlog_debug("音频链接: %.*s", mylog_outside(key->valuestring), key->valuestring);
            utf8_copy_cut(keybuf, sizeof keybuf, key->valuestring);
        } else {
            my_zlog_warn("错误：无法解析音频链接");
            audio_status = 5;
        }
        if (cJSON_IsNumber(status)) {
            my_zlog_debug("标志: %d", status->valueint);
            audio_status = status->valueint;
        } else {
            my_zlog_warn("错误：无法解析标志字段");
        }
        if (cJSON_IsNumber(volume)) {
            my_zlog_debug("声量大小: %1f", volume->valuedouble);
            audio_volume = volume->valuedouble;
        } else {
            my_zlog_warn("错误：无法解析声量字段");
        }
    }
    s_audio_wake.notify_all();
}

void audioplay_send_mqtt(void) {
    core_json_tree body(cJSON_CreateObject());
    if (!body) return;
    {
        std::lock_guard<std::mutex> lock(g_audio_mutex);
        cJSON_AddStringToObject(body.get(), "type", "audio");
        cJSON_AddStringToObject(body.get(), "audioLink", urlbuf);
        cJSON_AddStringToObject(body.get(), "key", keybuf);
        cJSON_AddNumberToObject(body.get(), "status", audio_status);
        cJSON_AddNumberToObject(body.get(), "volume", audio_volume);
    }
    mqtt_publish_envelope(mqtt_topic_pure_number(), 3001, body.release());
}

int audioplay_play_next(int timeout_ms) {
    std::string link;
    double volume;
    {
        std::unique_lock<std::mutex> lock(g_audio_mutex);
        auto requested = [] { return audio_status == 0; };
        if (timeout_ms < 0) {
            s_audio_wake.wait(lock, requested);
        } else if (!s_audio_wake.wait_for(lock, std::chrono::milliseconds(timeout_ms), requested)) {
            return 0;
        }
        link = urlbuf;
        volume = audio_volume;
    }
    my_zlog_debug("播放地址: %.*s\n", mylog_outside(link.c_str()), link.c_str());
    int32_t outcome = play_link(link, volume);
    {
        // A "status": 0 that arrived during the playback is overwritten here, as documented.
        std::lock_guard<std::mutex> lock(g_audio_mutex);
        audio_status = outcome;
    }
    audioplay_send_mqtt();
    return 1;
}

void audioplay_cycle(void) {
    // Named so that the thread can be told apart in /proc (the idle benchmark reads it there).
    pthread_setname_np(pthread_self(), "car-audio");
    for (;;) audioplay_play_next(-1);
}

std::string audio_request_link(void) {
    std::lock_guard<std::mutex> lock(g_audio_mutex);
    return urlbuf;
}

std::string audio_request_key(void) {
    std::lock_guard<std::mutex> lock(g_audio_mutex);
    return keybuf;
}

int32_t audio_request_status(void) {
    std::lock_guard<std::mutex> lock(g_audio_mutex);
    return audio_status;
}

double audio_request_volume(void) {
    std::lock_guard<std::mutex> lock(g_audio_mutex);
    return audio_volume;
}

void audio_request_replace(const char *link, const char *key, int32_t status, double volume) {
    {
        std::lock_guard<std::mutex> lock(g_audio_mutex);
        utf8_copy_cut(urlbuf, sizeof urlbuf, link);
        utf8_copy_cut(keybuf, sizeof keybuf, key);
        audio_status = status;
        audio_volume = volume;
    }
    s_audio_wake.notify_all();
}
