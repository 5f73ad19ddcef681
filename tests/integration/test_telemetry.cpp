// Telemetry of the running controller on a real broker: the heartbeat on both topics with the
// simulated board's sensor values (changed at run time), the turret-angle stream of a 0202 and
// none from a 0101, and the low-battery alarm while idle.
#include <fstream>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "tests/support/controller_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_mqtt_client.h"

namespace {

std::string body_string(const std::string &payload, const char *key) {
    cJSON *root = cJSON_Parse(payload.c_str());
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "body"), key);
    std::string out = cJSON_IsString(item) ? item->valuestring : "(absent)";
    cJSON_Delete(root);
    return out;
}

class Telemetry : public ::testing::Test {
  protected:
    // Broker, a client on every topic the device sends on, and the controller with `id`.
    void start(const std::string &id, const std::string &sensors) {
        id_ = id;
        ctl_.reset(new controller_process([&] {
            controller_options o;
            o.device_id = id + "\n";
            return o;
        }()));
        sensors_path_ = ctl_->root() + "/sensors";
        write_sensors(sensors);
        std::ofstream(ctl_->root() + "/cpu-temp") << "51234\n";
        ASSERT_TRUE(ctl_->write_install_file("version.conf", "2.1.0\n"));
        ASSERT_TRUE(broker_.start());
        ASSERT_TRUE(app_.connect(broker_.host(), broker_.port(), broker_.user(), broker_.password()));
        for (const std::string &t : {id, "dev2app/" + id, std::string("dev_rtinfo/#")})
            ASSERT_TRUE(app_.subscribe(t));
        ctl_->use_broker(broker_.host(), broker_.port(), broker_.user(), broker_.password());
        ctl_->set_env("CAR_SIM_SENSORS", sensors_path_);
        ctl_->set_env("CAR_THERMAL_FILE", ctl_->root() + "/cpu-temp");
        ASSERT_TRUE(ctl_->start());
    }
    void write_sensors(const std::string &text) {
        // Replaced in one step, so the board never reads a half-written file.
        std::string tmp = sensors_path_ + ".new";
        std::ofstream(tmp, std::ios::trunc) << text;
        ASSERT_EQ(rename(tmp.c_str(), sensors_path_.c_str()), 0);
    }
    bool is_heartbeat(const test_mqtt_message &m) const { return m.topic == "dev2app/" + id_; }
    // Waits for a heartbeat at or after index from; its index, or -1.
    long next_heartbeat(size_t from, int timeout_ms, test_mqtt_message *out = nullptr) {
        test_mqtt_message m;
        if (!app_.wait_for([&](const test_mqtt_message &x) { return is_heartbeat(x); }, timeout_ms, from, &m))
            return -1;
        std::vector<test_mqtt_message> all = app_.messages();
        for (size_t i = from; i < all.size(); i++)
            if (is_heartbeat(all[i])) {
                if (out) *out = all[i];
                return (long)i;
            }
        return -1;
    }

    std::string id_;
    std::string sensors_path_;
    test_broker broker_;
    test_mqtt_client app_;
    std::unique_ptr<controller_process> ctl_;
};

TEST_F(Telemetry, TankStreamsTheTurretAngleBetweenHeartbeats) {
    start("AB0202CDEFGH12", "adc2=2.5\n");
    long first = next_heartbeat(0, 20000);
    ASSERT_GE(first, 0) << ctl_->stderr_text();
    long second = next_heartbeat((size_t)first + 1, 20000);
    ASSERT_GE(second, 0);
    // The second heartbeat's copy on the bare ID may still be on its way.
    ASSERT_TRUE(app_.wait_for([](const test_mqtt_message &) { return true; }, 20000, (size_t)second + 1));
    std::vector<test_mqtt_message> all = app_.messages();
    int angles = 0;
    for (long i = first + 1; i < second; i++) {
        if (all[i].topic != "dev_rtinfo/AB0202CDEFGH12") continue;
        angles++;
        EXPECT_EQ(all[i].payload, "{\"type\":\"tank_angle\",\"angle\":180}");
    }
    // One report per 45 ms tick, thirty ticks per heartbeat.
    EXPECT_GE(angles, 20);
    EXPECT_LE(angles, 40);
    // Each heartbeat goes to the device-to-app topic first, then at once to the bare ID.
    for (long hb : {first, second}) {
        ASSERT_LT((size_t)hb + 1, all.size());
        EXPECT_EQ(all[hb + 1].topic, "AB0202CDEFGH12");
        EXPECT_EQ(all[hb + 1].payload, all[hb].payload);
    }
}

TEST_F(Telemetry, CarSendsNoTurretAngle) {
    start("AB0101CDEFGH12", "adc2=2.5\n");
    long first = next_heartbeat(0, 20000);
    ASSERT_GE(first, 0) << ctl_->stderr_text();
    ASSERT_GE(next_heartbeat((size_t)first + 1, 20000), 0);
    for (const test_mqtt_message &m : app_.messages())
        EXPECT_NE(m.topic.rfind("dev_rtinfo/", 0), 0u) << m.topic;
}

TEST_F(Telemetry, HeartbeatCarriesTheSensorValuesAndFollowsTheirChanges) {
    start("AB0202CDEFGH12", "bus_voltage=12.34\ncurrent=0.10\n");
    test_mqtt_message hb;
    long at = next_heartbeat(0, 20000, &hb);
    ASSERT_GE(at, 0) << ctl_->stderr_text();
    EXPECT_EQ(body_string(hb.payload, "V"), "12.34");
    EXPECT_EQ(body_string(hb.payload, "I"), "0.10");
    EXPECT_EQ(body_string(hb.payload, "ID"), "app2dev/AB0202CDEFGH12");
    EXPECT_EQ(body_string(hb.payload, "Tem"), "51.23°C");
    EXPECT_EQ(body_string(hb.payload, "version"), "2.1.0\n");
    EXPECT_NE(body_string(hb.payload, "ip"), "");

    size_t from = app_.message_count();
    write_sensors("bus_voltage=11.5\ncurrent=1.25\n");
    // A heartbeat under way may still carry the old values; the one after it has the new ones.
    long next = next_heartbeat(from, 20000, &hb);
    ASSERT_GE(next, 0);
    if (body_string(hb.payload, "V") == "12.34") {
        next = next_heartbeat((size_t)next + 1, 20000, &hb);
        ASSERT_GE(next, 0);
    }
    EXPECT_EQ(body_string(hb.payload, "V"), "11.50");
    EXPECT_EQ(body_string(hb.payload, "I"), "1.25");

    // No power monitor: the converter's taps are reported instead.
    from = app_.message_count();
    write_sensors("ina226=absent\nadc0=4.8\nadc1=4.8\n");
    EXPECT_TRUE(app_.wait_for(
        [&](const test_mqtt_message &m) { return is_heartbeat(m) && body_string(m.payload, "V") == "12.00"; },
        20000, from));
}

TEST_F(Telemetry, LowBatteryWhileIdleRaisesTheChangeBatteryAlarm) {
    start("AB0202CDEFGH12", "bus_voltage=9.0\n");
    ASSERT_GE(next_heartbeat(0, 20000), 0) << ctl_->stderr_text();
    EXPECT_TRUE(ctl_->wait_for_trace("digitalWrite 20 1", 10000));
    EXPECT_TRUE(ctl_->wait_for_trace("digitalWrite 16 1", 10000));
    EXPECT_TRUE(ctl_->trace_lines_with("digitalWrite 22 1").empty()) << "the buzzer is off by default";
}

} // namespace
