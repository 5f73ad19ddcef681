// The integration tests' shared pieces (see vehicle_test.h).
#include "tests/support/vehicle_test.h"

#include <dirent.h>
#include <signal.h>

#include <cstdlib>

#include "tests/harness/harness_files.h"

std::string drive_command(int val, const std::string &token, const std::string &token_time, int mode) {
    return R"({"head":{"message_type":3},"body":{"token":")" + token + R"(","token_time":")" + token_time +
           R"(","pwm_ctrl":{"type":1,"mode":)" + std::to_string(mode) + R"(,"val":)" + std::to_string(val) +
           R"(},"pin_setctrl":{}}})";
}

std::string car0101_forward_write(int val) { return "pwmWrite 21 " + std::to_string(55 + (200 - val) / 10); }

std::vector<int> trace_pin_values(const std::vector<std::string> &trace, const std::string &call, int pin,
                                  size_t from) {
    const std::string key = " " + call + " " + std::to_string(pin) + " ";
    std::vector<int> values;
    for (size_t i = from; i < trace.size(); i++) {
        size_t at = trace[i].find(key);
        if (at != std::string::npos) values.push_back(atoi(trace[i].c_str() + at + key.size()));
    }
    return values;
}

void expect_stops_no_faster_than_the_period(const std::vector<int64_t> &stops_ns) {
    const int64_t period_ns = 100 * 1000000LL, slack_ns = 50 * 1000000LL;
    for (size_t i = 0; i < stops_ns.size(); i++)
        for (size_t j = i + 2; j < stops_ns.size(); j++)
            EXPECT_GE(stops_ns[j] - stops_ns[i], (int64_t)(j - i - 1) * period_ns - slack_ns)
                << "stops " << i << " and " << j << " of " << stops_ns.size();
}

void expect_no_sanitizer_report(const controller_process &ctl) {
    std::string err = ctl.stderr_text();
    for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(err.find(report), std::string::npos) << err;
}

bool command_reaches_board(test_mqtt_client &app, const std::string &topic, const std::string &command,
                           const controller_process &ctl, const std::string &write, int timeout_ms) {
    return controller_process::wait_until(
        [&] {
            app.publish(topic, command);
            return ctl.wait_for_trace(write, 500);
        },
        timeout_ms);
}

bool all_threads_stopped(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool stopped = true, any = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string stat = harness_read_file(dir + "/" + e->d_name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size()) continue; // gone meanwhile
        any = true;
        char state = stat[paren + 2];
        if (state != 'T' && state != 't') stopped = false;
    }
    closedir(d);
    return any && stopped;
}

bool freeze_while_driving(test_mqtt_client &app, const std::string &topic, const std::string &command,
                          controller_process &ctl, int pin, int value, int timeout_ms) {
    auto last_is_value = [&] {
        std::vector<int> written = trace_pin_values(ctl.trace_lines(), "pwmWrite", pin);
        return !written.empty() && written.back() == value;
    };
    return controller_process::wait_until(
        [&] {
            if (!app.publish(topic, command)) return false;
            if (!controller_process::wait_until(last_is_value, 2000)) return false;
            if (!ctl.send_signal(SIGSTOP)) return false;
            if (!controller_process::wait_until([&] { return all_threads_stopped(ctl.pid()); }, 5000) ||
                !last_is_value()) {
                ctl.send_signal(SIGCONT);
                return false;
            }
            return true;
        },
        timeout_ms);
}

void VehicleTest::connect_app(bool replies) {
    ASSERT_TRUE(broker_.start());
    ctl_.use_broker(broker_.host(), broker_.port(), broker_.user(), broker_.password());
    ASSERT_TRUE(app_.connect(broker_.host(), broker_.port(), broker_.user(), broker_.password()));
    if (replies) {
        ASSERT_TRUE(app_.subscribe(k_vehicle_id));
    }
}

void VehicleTest::start_vehicle() {
    ASSERT_TRUE(ctl_.start());
    // It listens once the broker has taken its subscription to the command topic.
    ASSERT_TRUE(broker_.wait_log(command_topic(), 20000)) << ctl_.stderr_text();
}

void VehicleTest::scenario(const std::string &name, const std::string &text) {
    ASSERT_TRUE(harness_write_file(ctl_.fake_dir() + "/" + name, text)) << name;
}

void VehicleTest::expect_drive_series_reaches_board() {
    size_t trace_from = ctl_.trace_lines().size();
    // Model 0101 forward (mode 1): val 200, 190, ... 110 write these to pin 21.
    const std::vector<int> expected = {55, 56, 57, 58, 59, 60, 62, 64, 65, 66};
    for (int val = 200; val >= 110; val -= 10) EXPECT_TRUE(send(drive_command(val)));
    std::vector<int> driven;
    bool arrived = controller_process::wait_until(
        [&] {
            driven.clear();
            for (int v : trace_pin_values(ctl_.trace_lines(), "pwmWrite", 21, trace_from))
                if (v != 75) driven.push_back(v);
            return driven.size() >= expected.size();
        },
        20000);
    EXPECT_TRUE(arrived) << driven.size() << " of 10 drive commands reached the board";
    EXPECT_EQ(driven, expected);
}
