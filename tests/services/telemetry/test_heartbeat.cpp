// The heartbeat and the turret stream: the envelope byte for byte, the converter fallback, the
// alarm only while idle, both topics in order, the angle report per model and its log sampling.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/drivers/control.h"
#include "modules/identity/device.h"
#include "modules/logger/mylog.h"
#include "modules/runtime/core.h"
#include "modules/runtime/json_owner.h"
#include "modules/runtime/testing.h"
#include "modules/runtime/watchdog.h"
#include "modules/sensors/sensors.h"
#include "modules/services/telemetry/telemetry.h"
#include "modules/settings/settings.h"
#include "platform/wiringpi/sim_board.h"
#include "platform/wiringpi/wiringPi.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_publish_capture.h"
#include "tests/harness/harness_scratch_dir.h"

namespace {

const char *const ID = "AB0202CDEFGH12";

// One install directory for the process: the ID file, the version, the thermal and sensor files.
class HeartbeatWorld : public ::testing::Environment {
  public:
    void SetUp() override {
        scratch.reset(new harness_scratch_dir("car-heartbeat"));
        ASSERT_TRUE(scratch->ok());
        dir = scratch->path();
        write("Deviceld.txt", std::string(ID) + "\n");
        setenv("CAR_INSTALL_DIR", dir.c_str(), 1);
        setenv("CAR_TEST_TIME_SCALE", "0", 1);
        setenv("CAR_THERMAL_FILE", (dir + "/temp").c_str(), 1);
        setenv("CAR_SIM_SENSORS", (dir + "/sensors").c_str(), 1);
        settings_load();
        ASSERT_EQ(mylog_init(), 0);
        ASSERT_EQ(wiringPiSetup(), 0);
        ASSERT_EQ(softiic_init(), 0);
        ASSERT_EQ(ina225_init(), 0);
        ASSERT_EQ(device_id_file_init(), 0);
        device_mqtt_topic_init();
    }
    void TearDown() override {
        my_log_close();
        scratch.reset();
    }
    static void write(const std::string &name, const std::string &text) {
        harness_write_file(dir + "/" + name, text);
    }
    static void remove(const std::string &name) { std::filesystem::remove(dir + "/" + name); }
    static std::string log_text() {
        std::string all;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir + "/log")) {
            if (!e.is_regular_file()) continue;
            std::ifstream f(e.path());
            std::stringstream ss;
            ss << f.rdbuf();
            all += ss.str();
        }
        return all;
    }
    static std::unique_ptr<harness_scratch_dir> scratch;
    static std::string dir;
};
std::unique_ptr<harness_scratch_dir> HeartbeatWorld::scratch;
std::string HeartbeatWorld::dir;

const auto *const g_world = ::testing::AddGlobalTestEnvironment(new HeartbeatWorld);

std::string body_text(const std::string &envelope, const char *key) {
    core_json_tree root(cJSON_Parse(envelope.c_str()));
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(body, key);
    return cJSON_IsString(item) ? item->valuestring : "(absent)";
}

int body_keys(const std::string &envelope) {
    core_json_tree root(cJSON_Parse(envelope.c_str()));
    return cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(root.get(), "body"));
}

class Heartbeat : public ::testing::Test {
  protected:
    void SetUp() override {
        HeartbeatWorld::write("version.conf", "1.0.3\n");
        HeartbeatWorld::write("temp", "45678\n");
        HeartbeatWorld::write("sensors", "bus_voltage=12.34\ncurrent=0.10\n");
        g_device_type = 202;
        watchdog_state_rest();
        g_heartbeat_count = 0;
        publish_capture_clear();
    }
};

TEST(HeartbeatConverter, FallbackArithmetic) {
    const struct {
        float in0, in1;
        const char *v, *i;
    } cases[] = {
        {4.0f, 4.1f, "10.00", "25.00"}, {0.0f, 0.0f, "0.00", "0.00"}, {4.8f, 4.4f, "12.00", "-100.00"}};
    for (const auto &c : cases) {
        float v, i;
        heartbeat_converter_power(c.in0, c.in1, &v, &i);
        char vt[24], it[24];
        snprintf(vt, sizeof vt, "%.2f", v);
        snprintf(it, sizeof it, "%.2f", i);
        EXPECT_STREQ(vt, c.v) << c.in0;
        EXPECT_STREQ(it, c.i) << c.in1;
    }
}

// The heartbeat of this test world as the app and the server parse it, byte for byte: "ID"
// carries the command topic, and version_member (the version keeps the line feed of its file)
// closes the body.
std::string world_heartbeat(const std::string &version_member) {
    return std::string("{\"body\":{\"ip\":\"") + g_ip_address + "\",\"ID\":\"app2dev/" + ID +
           "\",\"V\":\"12.34\",\"I\":\"0.10\",\"Tem\":\"45.68°C\"" + version_member +
           "},\"head\":{\"message_type\":1}}";
}

TEST_F(Heartbeat, PublishedOnTheDeviceToAppTopicThenTheBareId) {
    ASSERT_EQ(heartbeat_send(), 0);
    std::vector<captured_publish> sent = publish_capture_take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, std::string("dev2app/") + ID);
    EXPECT_EQ(sent[1].topic, ID);
    EXPECT_EQ(sent[0].text, sent[1].text);
    EXPECT_EQ(sent[0].text, world_heartbeat(",\"version\":\"1.0.3\\n\""));
}

TEST_F(Heartbeat, ReadingsFromThePowerMonitorOrTheConverter) {
    const struct {
        const char *sensors;
        const char *v, *i;
    } cases[] = {
        {"bus_voltage=12.34\ncurrent=0.10\n", "12.34", "0.10"},
        {"bus_voltage=0.50125\ncurrent=0.10\nadc0=4\nadc1=4.1\n", "0.50", "0.10"}, // one code above 0.5 V
        {"bus_voltage=0.5\nadc0=4\nadc1=4.1\n", "10.00", "25.03"}, // converter codes, not exact volts
        {"ina226=absent\nadc0=4.8\nadc1=4.8\n", "12.00", "0.00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sensors);
        HeartbeatWorld::write("sensors", c.sensors);
        ASSERT_EQ(heartbeat_send(), 0);
        std::vector<captured_publish> sent = publish_capture_take();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(body_text(sent[0].text, "V"), c.v);
        EXPECT_EQ(body_text(sent[0].text, "I"), c.i);
    }
}

TEST_F(Heartbeat, ConverterInputZeroIsReadBeforeInputOne) {
    HeartbeatWorld::write("sensors", "ina226=absent\nadc0=4\nadc1=4.1\nadc2=2.5\n");
    sim_trace_clear();
    ASSERT_EQ(heartbeat_send(), 0);
    publish_capture_clear();
    std::vector<std::string> waits;
    for (const sim_call &c : sim_trace())
        if (std::string(c.name) == "delay") waits.push_back(std::to_string(c.args[0]));
    EXPECT_EQ(waits, (std::vector<std::string>{"10", "10"})) << "one conversion per input";
    EXPECT_EQ(sim_i2c_register(0x48, 0x01), 0xD183) << "input 1 is configured last";
}

TEST_F(Heartbeat, WithoutVersionFileFiveKeys) {
    HeartbeatWorld::remove("version.conf");
    ASSERT_EQ(heartbeat_send(), 0);
    std::vector<captured_publish> sent = publish_capture_take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(body_keys(sent[0].text), 5);
    EXPECT_EQ(body_text(sent[0].text, "version"), "(absent)");
    EXPECT_EQ(sent[0].text, world_heartbeat(""));
}

TEST_F(Heartbeat, UnreadableTemperatureSendsThePreviousText) {
    ASSERT_EQ(heartbeat_send(), 0);
    publish_capture_clear();
    HeartbeatWorld::remove("temp");
    testing::internal::CaptureStderr();
    ASSERT_EQ(heartbeat_send(), 0);
    testing::internal::GetCapturedStderr();
    std::vector<captured_publish> sent = publish_capture_take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(body_text(sent[0].text, "Tem"), "45.68°C");
    EXPECT_NE(HeartbeatWorld::log_text().find("获取cpu温度失败"), std::string::npos);
}

TEST_F(Heartbeat, AlarmOnlyWhileIdle) {
    HeartbeatWorld::write("sensors", "bus_voltage=9.0\n");
    for (bool idle : {false, true}) {
        SCOPED_TRACE(idle);
        if (idle) watchdog_state_rest();
        else watchdog_feed(); // a command just came: the motors may be under load
        digitalWrite(16, 0);
        digitalWrite(20, 0);
        sim_trace_clear();
        ASSERT_EQ(heartbeat_send(), 0);
        bool alarm_written = false;
        for (const sim_call &c : sim_trace())
            if (std::string(c.name) == "digitalWrite" && (c.args[0] == 16 || c.args[0] == 20))
                alarm_written = true;
        EXPECT_EQ(alarm_written, idle);
        EXPECT_EQ(sim_pin(16).level, idle ? 1 : 0);
        EXPECT_EQ(sim_pin(20).level, idle ? 1 : 0);
    }
}

TEST_F(Heartbeat, EveryThirtiethTickAndTheAngleOnTanksWithTheSensor) {
    HeartbeatWorld::write("sensors", "adc2=2.5138125\n");
    const std::string rtinfo = std::string("dev_rtinfo/") + ID;
    const struct {
        int32_t type;
        int count;
        std::vector<std::string> topics;
        int count_after;
    } cases[] = {
        {202, 29, {rtinfo}, 29},
        {202, 30, {std::string("dev2app/") + ID, ID, rtinfo}, 0},
        {203, 45, {std::string("dev2app/") + ID, ID, rtinfo}, 0},
        {101, 12, {}, 12},
        {101, 30, {std::string("dev2app/") + ID, ID}, 0},
        {206, 3, {}, 3},
        {401, 3, {}, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " at " << c.count);
        g_device_type = c.type;
        g_heartbeat_count = c.count;
        mqtt_beat_wirte();
        std::vector<captured_publish> sent = publish_capture_take();
        std::vector<std::string> topics;
        for (const captured_publish &p : sent) topics.push_back(p.topic);
        EXPECT_EQ(topics, c.topics);
        EXPECT_EQ(g_heartbeat_count, c.count_after);
        if (!sent.empty() && sent.back().topic == rtinfo) {
            EXPECT_EQ(sent.back().text, "{\"type\":\"tank_angle\",\"angle\":180.99}");
        }
    }
}

TEST_F(Heartbeat, OneAngleReportInTwoHundredIsLogged) {
    HeartbeatWorld::write("sensors", "adc2=2.4999375\n");
    g_device_type = 203;
    auto logged = [] {
        std::string log = HeartbeatWorld::log_text();
        size_t n = 0;
        for (size_t at = log.find("{\"type\":\"tank_angle\",\"angle\":180}"); at != std::string::npos;
             at = log.find("{\"type\":\"tank_angle\",\"angle\":180}", at + 1))
            n++;
        return n;
    };
    size_t before = logged();
    for (int i = 0; i < 200; i++) ASSERT_EQ(angle_mqtt_send(), 0);
    EXPECT_EQ(publish_capture_take().size(), 200u);
    EXPECT_EQ(logged(), before + 1);
}

} // namespace
