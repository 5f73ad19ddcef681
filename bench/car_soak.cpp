// Soak run: one controller (car 0101) under mixed traffic for MINUTES, with its broker restarted
// every minute. Each minute: the broker restarts, the app reconnects and drives at 50 Hz with a
// Wi-Fi scan every 10 s, an audio request every 15 s and a hostile payload every second; then
// 3 s of silence time the watchdog's first stop. Per minute and start to end it reports resident
// memory, descriptors, threads, log size, the watchdog's first stop after the last command, and
// the drive commands lost while the controller reconnected.
// Usage: car_soak CONTROLLER FAKES_DIR OUT_DIR MINUTES
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "tests/harness/harness_broker.h"
#include "tests/harness/harness_controller.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_mqtt_client.h"

namespace {

const std::string k_id = "AB0101CDEFGH12";
const int64_t k_ms = 1000000LL;
// Within each 60 s minute: driving until 56 s, silence until 59.5 s, then the restart.
const int64_t k_drive_ms = 56000, k_silence_ms = 3500;

using bench::mono_ns;
using bench::sleep_until_ns;
using bench::status_field;

long count_entries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    long n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Bytes of every file in dir (the log and its daily archives).
long long dir_bytes(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    long long sum = 0;
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            sum += st.st_size;
    }
    closedir(d);
    return sum;
}

std::string future_time() { return std::to_string((long long)time(nullptr) + 7200); }

// Model 0101 forward: val 150 writes 60 to pin 21, val 160 writes 59; rest is 75.
std::string drive(int val) {
    return R"({"head":{"message_type":3},"body":{"token":"soak-token","token_time":")" + future_time() +
           R"(","pwm_ctrl":{"type":1,"mode":1,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}
const std::string k_scan = R"({"head":{"message_type":2003},"body":{}})";
const std::string k_audio = R"({"head":{"message_type":2001},"body":{"audioLink":"http://127.0.0.1:9/a.mp3",)"
                            R"("key":"soak","status":0,"volume":0.5}})";

// Payloads no client should send: broken JSON, wrong types, huge and deep texts, binary.
std::vector<std::string> hostile_payloads() {
    std::vector<std::string> v = {
        "",
        "{",
        "null",
        "[1,2,3]",
        std::string("\x00\x01\xfe\xff{\"head\"", 10),
        R"({"head":{"message_type":"3"},"body":{}})",
        R"({"head":{"message_type":3},"body":[]})",
        R"({"head":{"message_type":3},"body":{"token":5,"token_time":7,"pwm_ctrl":{"type":1,"mode":1,"val":1e308},"pin_setctrl":{}}})",
        R"({"head":{"message_type":3},"body":{"token":"x","token_time":"99999999999999999999999","pwm_ctrl":{"type":-1,"mode":99,"val":-5},"pin_setctrl":{}}})",
        R"({"head":{"message_type":4},"body":{"token":"x","token_time":"1","pwm_ctrl":{},"pin_setctrl":{"pin":-1,"val":7}}})",
        R"({"head":{"message_type":2001},"body":{"audioLink":7,"key":[],"status":"0","volume":"loud"}})",
        R"({"head":{"message_type":2003},"body":null})",
        R"({"head":{"message_type":2147483648},"body":{}})",
        std::string(65536, 'A'),
        std::string(20000, '[') + std::string(20000, ']'),
    };
    return v;
}

struct minute_row {
    int minute = 0;
    long rss_kb = 0, fds = 0, threads = 0;
    long long log_bytes = 0;
    double restart_ms = -1;   // broker stopped and started again (none in the first minute)
    double reconnect_ms = -1; // app connected to the first drive the controller applied
    long sent = 0, applied = 0, lost = 0, send_failed = 0;
    double first_stop_ms = -1; // last drive sent to the first stop write
    long stops = 0;            // stop writes during the silence
    long scans = 0, scan_replies = 0, audios = 0, audio_replies = 0, hostile = 0;
};

// A time in ms for the JSON file, null when it was not measured.
std::string json_ms(double v) {
    if (v < 0) return "null";
    char text[32];
    snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string json_row(const minute_row &r) {
    char b[512];
    snprintf(b, sizeof b,
             "{\"minute\":%d,\"rss_kb\":%ld,\"fds\":%ld,\"threads\":%ld,\"log_bytes\":%lld,"
             "\"restart_ms\":%s,\"reconnect_ms\":%s,\"sent\":%ld,\"applied\":%ld,\"lost\":%ld,"
             "\"send_failed\":%ld,\"first_stop_ms\":%s,\"stops\":%ld,\"scans\":%ld,\"scan_replies\":%ld,"
             "\"audios\":%ld,\"audio_replies\":%ld,\"hostile\":%ld}",
             r.minute, r.rss_kb, r.fds, r.threads, r.log_bytes, json_ms(r.restart_ms).c_str(),
             json_ms(r.reconnect_ms).c_str(), r.sent, r.applied, r.lost, r.send_failed,
             json_ms(r.first_stop_ms).c_str(), r.stops, r.scans, r.scan_replies, r.audios, r.audio_replies,
             r.hostile);
    return b;
}

std::string g_report;
void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char *fmt, ...) {
    char b[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    fputs(b, stdout);
    fflush(stdout);
    g_report += b;
}

// The message type of an envelope, compact or formatted (the scan result is printed formatted).
long message_type_of(const std::string &payload) {
    size_t at = payload.find("\"message_type\"");
    if (at == std::string::npos) return -1;
    at = payload.find_first_not_of(": \t\r\n", at + 14);
    return at == std::string::npos ? -1 : atol(payload.c_str() + at);
}

size_t count_replies(const harness_mqtt_client &app, long type) {
    size_t n = 0;
    for (const harness_mqtt_message &m : app.messages())
        if (m.topic == k_id && message_type_of(m.payload) == type) n++;
    return n;
}

std::unique_ptr<harness_mqtt_client> connect_app(const harness_broker &b) {
    int64_t end = mono_ns() + 20000 * k_ms;
    while (mono_ns() < end) {
        std::unique_ptr<harness_mqtt_client> c(new harness_mqtt_client);
        if (c->connect(b.host(), b.port(), b.user(), b.password(), 2000) && c->subscribe(k_id, 2000))
            return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

// A time in ms for the table, "-" when it was not measured.
std::string ms_text(double v) {
    if (v < 0) return "-";
    char text[32];
    snprintf(text, sizeof text, "%.0fms", v);
    return text;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: car_soak CONTROLLER FAKES_DIR OUT_DIR MINUTES\n");
        return 2;
    }
    const std::string out_dir = argv[3];
    const int minutes = atoi(argv[4]);
    if (minutes < 1) {
        fprintf(stderr, "car_soak: MINUTES must be at least 1\n");
        return 2;
    }

    harness_broker_options bo;
    bo.log = false; // a broker log would grow for the whole run
    harness_broker broker(bo);
    if (!broker.start()) {
        fprintf(stderr, "car_soak: broker: %s\n", broker.error().c_str());
        return 1;
    }
    harness_controller_options co;
    co.binary = argv[1];
    co.fakes_dir = argv[2];
    harness_controller ctl(co);
    if (!ctl.ok()) {
        fprintf(stderr, "car_soak: controller: %s\n", ctl.error().c_str());
        return 1;
    }
    // What the fake nmcli lists for a scan: a few networks, one of them active.
    harness_write_file(ctl.fake_dir() + "/nmcli-scan.out", "Home:80\nCafe\\:Net:65\nOffice:92\nWeak:30\n");
    harness_write_file(ctl.fake_dir() + "/wifi-active", "Home");
    ctl.use_broker(broker.host(), broker.port(), broker.user(), broker.password());
    if (!ctl.start() || !ctl.wait_for_log("Connected to broker", 60000)) {
        fprintf(stderr, "car_soak: the controller did not connect (%s)\n", ctl.error().c_str());
        return 1;
    }
    const pid_t pid = ctl.pid();
    const std::string log_dir = ctl.install_dir() + "/log";
    harness_trace_reader trace(ctl.trace_path());
    trace.next();
    const std::vector<std::string> hostile = hostile_payloads();

    minute_row start;
    start.rss_kb = status_field(pid, "VmRSS");
    start.fds = count_entries("/proc/" + std::to_string(pid) + "/fd");
    start.threads = status_field(pid, "Threads");
    start.log_bytes = dir_bytes(log_dir);

    out("soak: car 0101, %d minute(s); broker restarted at the start of every minute after the first; drives "
        "at 50 Hz, a scan every 10 s, "
        "audio every 15 s, a hostile payload every second\n",
        minutes);
    out("%-4s %9s %4s %4s %10s %8s %9s %6s %6s %5s %8s %6s %9s %9s\n", "min", "rss kB", "fds", "thr",
        "log kB", "restart", "reconnect", "sent", "appl", "lost", "1st stop", "stops", "scans", "audio");
    std::vector<minute_row> rows;
    std::unique_ptr<harness_mqtt_client> app;
    size_t hostile_at = 0;
    bool controller_alive = true;

    for (int m = 0; m < minutes && controller_alive; m++) {
        minute_row r;
        r.minute = m + 1;
        int64_t t0 = mono_ns();
        if (m > 0) {
            app.reset();
            broker.stop();
            if (!broker.start()) {
                out("broker did not restart: %s\n", broker.error().c_str());
                break;
            }
            r.restart_ms = (double)(mono_ns() - t0) / k_ms;
        }
        if (!app) app = connect_app(broker);
        if (!app) {
            out("the app could not connect\n");
            break;
        }
        const int64_t t_app = mono_ns();
        const size_t scans_before = count_replies(*app, 3003), audio_before = count_replies(*app, 3001);

        int64_t next = t_app, last_drive = t_app;
        for (long tick = 0; mono_ns() < t0 + k_drive_ms * k_ms; tick++) {
            sleep_until_ns(next);
            next += 20 * k_ms;
            if (app->publish("app2dev/" + k_id, drive(tick % 2 ? 150 : 160), 0, 1000)) {
                r.sent++;
                last_drive = mono_ns();
            } else {
                r.send_failed++;
            }
            if (tick % 50 == 25) {
                app->publish("app2dev/" + k_id, hostile[hostile_at++ % hostile.size()], 0, 1000);
                r.hostile++;
            }
            if (tick % 500 == 100) {
                app->publish("app2dev/" + k_id, k_scan, 0, 1000);
                r.scans++;
            }
            if (tick % 750 == 200) {
                app->publish("app2dev/" + k_id, k_audio, 0, 1000);
                r.audios++;
            }
        }
        sleep_until_ns(mono_ns() + k_silence_ms * k_ms);

        // The board's writes of this minute: drives applied (pin 21 off its rest value) and the
        // stops after the last one.
        int64_t first_applied = -1;
        for (const harness_trace_line &l : trace.next()) {
            if (l.call != "pwmWrite" || l.args.size() != 2 || l.args[0] != 21) continue;
            if (l.args[1] != 75) {
                r.applied++;
                if (first_applied < 0) first_applied = l.t_ns;
            } else if (l.t_ns > last_drive) {
                if (r.stops++ == 0) r.first_stop_ms = (double)(l.t_ns - last_drive) / k_ms;
            }
        }
        if (first_applied > 0) r.reconnect_ms = (double)(first_applied - t_app) / k_ms;
        r.lost = r.sent - r.applied;
        r.scan_replies = (long)(count_replies(*app, 3003) - scans_before);
        r.audio_replies = (long)(count_replies(*app, 3001) - audio_before);
        r.rss_kb = status_field(pid, "VmRSS");
        r.fds = count_entries("/proc/" + std::to_string(pid) + "/fd");
        r.threads = status_field(pid, "Threads");
        r.log_bytes = dir_bytes(log_dir);
        controller_alive = ctl.running();
        rows.push_back(r);
        out("%-4d %9ld %4ld %4ld %10.1f %8s %9s %6ld %6ld %5ld %8s %6ld %4ld/%-4ld "
            "%4ld/%-4ld%s\n",
            r.minute, r.rss_kb, r.fds, r.threads, (double)r.log_bytes / 1024, ms_text(r.restart_ms).c_str(),
            ms_text(r.reconnect_ms).c_str(), r.sent, r.applied, r.lost, ms_text(r.first_stop_ms).c_str(),
            r.stops, r.scan_replies, r.scans, r.audio_replies, r.audios,
            controller_alive ? "" : "  CONTROLLER ENDED");
    }
    if (rows.empty()) return 1;

    const minute_row &end = rows.back();
    std::vector<double> stops, reconnects;
    long lost_total = 0, lost_max = 0, sent_total = 0, failed_total = 0, hostile_total = 0;
    long rss_max = start.rss_kb, fds_max = start.fds;
    for (const minute_row &r : rows) {
        if (r.first_stop_ms >= 0) stops.push_back(r.first_stop_ms);
        if (r.minute > 1 && r.reconnect_ms >= 0) reconnects.push_back(r.reconnect_ms);
        if (r.minute > 1) lost_max = std::max(lost_max, r.lost);
        lost_total += r.lost;
        sent_total += r.sent;
        failed_total += r.send_failed;
        hostile_total += r.hostile;
        rss_max = std::max(rss_max, r.rss_kb);
        fds_max = std::max(fds_max, r.fds);
    }
    out("\n==== soak summary: %zu minute(s), %zu broker restart(s), controller %s ====\n", rows.size(),
        rows.size() - 1, controller_alive ? "running at the end" : "ENDED during the run");
    out("%-34s %14s %14s %14s\n", "", "start", "end", "max");
    out("%-34s %14ld %14ld %14ld\n", "resident memory (kB)", start.rss_kb, end.rss_kb, rss_max);
    out("%-34s %14ld %14ld %14ld\n", "open descriptors", start.fds, end.fds, fds_max);
    out("%-34s %14ld %14ld %14s\n", "threads", start.threads, end.threads, "");
    out("%-34s %14.1f %14.1f %14s\n", "log size (kB)", (double)start.log_bytes / 1024,
        (double)end.log_bytes / 1024, "");
    // min, median and max, or why there are none.
    auto spread = [](const std::vector<double> &v, const char *none) {
        if (v.empty()) return std::string(none);
        char text[96];
        snprintf(text, sizeof text, "min %.0f ms, median %.0f ms, max %.0f ms (%zu minute(s))",
                 *std::min_element(v.begin(), v.end()), median(v), *std::max_element(v.begin(), v.end()),
                 v.size());
        return std::string(text);
    };
    out("%-34s %s\n", "watchdog first stop", spread(stops, "none measured").c_str());
    out("%-34s %s\n", "reconnect to first applied drive",
        spread(reconnects, "none: the broker restarts from the second minute on").c_str());
    out("%-34s %ld of %ld sent (max %ld after one restart); %ld refused by the app's client\n",
        "drive commands lost", lost_total, sent_total, lost_max, failed_total);
    long scans = 0, scan_replies = 0, audios = 0, audio_replies = 0;
    for (const minute_row &r : rows) {
        scans += r.scans;
        scan_replies += r.scan_replies;
        audios += r.audios;
        audio_replies += r.audio_replies;
    }
    out("%-34s %ld of %ld scans, %ld of %ld audio requests (last minute: %ld/%ld, %ld/%ld)\n",
        "replies received", scan_replies, scans, audio_replies, audios, end.scan_replies, end.scans,
        end.audio_replies, end.audios);
    out("%-34s %ld sent\n", "hostile payloads", hostile_total);

    std::ostringstream json;
    json << "{\n  \"minutes\": " << rows.size()
         << ",\n  \"controller_alive\": " << (controller_alive ? "true" : "false")
         << ",\n  \"start\": " << json_row(start) << ",\n  \"rows\": [\n";
    for (size_t i = 0; i < rows.size(); i++)
        json << "    " << json_row(rows[i]) << (i + 1 < rows.size() ? ",\n" : "\n");
    json << "  ]\n}\n";
    harness_write_file(out_dir + "/soak.json", json.str());
    harness_write_file(out_dir + "/soak.txt", g_report);
    out("results: %s/soak.txt, %s/soak.json\n", out_dir.c_str(), out_dir.c_str());
    return controller_alive ? 0 : 1;
}
