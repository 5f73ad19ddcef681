// Board status: the temperature text from the thermal file, the last IPv4 address of the
// interface list, and the voltage alarm's bands on pins 16, 20 and 22.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "modules/outputs/output.h"
#include "modules/sensors/sensors.h"
#include "modules/settings/settings.h"
#include "platform/wiringpi/sim_board.h"
#include "tests/harness/harness_files.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/sensors/sim_sensors_file.h"

namespace {

class Temperature : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        path_ = scratch_.file("temp");
        setenv("CAR_THERMAL_FILE", path_.c_str(), 1);
        settings_load();
    }
    void TearDown() override {
        unsetenv("CAR_THERMAL_FILE");
        settings_load();
    }
    void content(const char *text) { harness_write_file(path_, text); }
    void remove() { std::filesystem::remove(path_); }

  private:
    harness_scratch_dir scratch_{"car-thermal"};
    std::string path_;
};

TEST_F(Temperature, FileTextBecomesDegreesWithTwoDecimals) {
    const struct {
        const char *file;
        const char *text;
    } cases[] = {
        {"45678\n", "45.68°C"},
        {"45678", "45.68°C"},
        {"", "0.00°C"},
        {"-5000\n", "-5.00°C"},
        {"123456789012345678901234\n", "1234567948140544.00"}, // 19 bytes read; text cut to the buffer
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        content(c.file);
        EXPECT_EQ(heat_tem(), 0);
        std::string expected = c.text;
        EXPECT_EQ(std::string(g_temperature), expected.substr(0, sizeof g_temperature - 1));
    }
}

TEST_F(Temperature, UnreadableFileKeepsThePreviousText) {
    content("41000\n");
    ASSERT_EQ(heat_tem(), 0);
    remove();
    testing::internal::CaptureStderr();
    EXPECT_EQ(heat_tem(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("无法打开温度文件: "), std::string::npos) << err;
    EXPECT_STREQ(g_temperature, "41.00°C");
}

// A hand-built interface list.
struct fake_interfaces {
    std::vector<ifaddrs> entries;
    std::vector<sockaddr_storage> addrs;
    std::vector<std::string> names;

    explicit fake_interfaces(const std::vector<std::pair<const char *, const char *>> &list)
        : entries(list.size()), addrs(list.size()), names(list.size()) {
        for (size_t i = 0; i < list.size(); i++) {
            names[i] = list[i].first;
            entries[i] = ifaddrs{};
            entries[i].ifa_name = &names[i][0];
            entries[i].ifa_next = i + 1 < list.size() ? &entries[i + 1] : nullptr;
            const char *addr = list[i].second;
            if (!addr) continue; // no address at all
            memset(&addrs[i], 0, sizeof addrs[i]);
            if (strchr(addr, ':')) {
                auto *in6 = reinterpret_cast<sockaddr_in6 *>(&addrs[i]);
                in6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, addr, &in6->sin6_addr);
            } else {
                auto *in = reinterpret_cast<sockaddr_in *>(&addrs[i]);
                in->sin_family = AF_INET;
                inet_pton(AF_INET, addr, &in->sin_addr);
            }
            entries[i].ifa_addr = reinterpret_cast<sockaddr *>(&addrs[i]);
        }
    }
    const ifaddrs *list() const { return entries.empty() ? nullptr : &entries[0]; }
};

TEST(IpAddress, TheLastIpv4EntryOfTheListStays) {
    const struct {
        std::vector<std::pair<const char *, const char *>> list;
        const char *before;
        const char *after;
    } cases[] = {
        {{{"lo", "127.0.0.1"}, {"wlan0", "192.168.1.23"}}, "", "192.168.1.23"},
        {{{"lo", "127.0.0.1"}}, "", "127.0.0.1"},
        {{{"wlan0", "192.168.1.23"}, {"lo", "127.0.0.1"}}, "", "127.0.0.1"},
        {{{"lo", "127.0.0.1"}, {"wlan0", "fe80::1"}, {"eth0", nullptr}}, "", "127.0.0.1"},
        {{{"lo", "::1"}, {"eth0", nullptr}}, "10.0.0.7", "10.0.0.7"}, // no IPv4: kept
        {{{"wlan0", "255.255.255.255"}}, "", "255.255.255.255"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after);
        snprintf(g_ip_address, sizeof g_ip_address, "%s", c.before);
        fake_interfaces ifs(c.list);
        EXPECT_EQ(ipaddr_from_list(ifs.list()), 0);
        EXPECT_STREQ(g_ip_address, c.after);
    }
}

TEST(IpAddress, ObtainReadsTheSystemList) {
    g_ip_address[0] = '\0';
    ASSERT_EQ(ipaddr_obtain(), 0);
    struct ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    char last[INET_ADDRSTRLEN] = "";
    for (struct ifaddrs *i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, last, sizeof last);
    freeifaddrs(list);
    EXPECT_STREQ(g_ip_address, last);
}

// The alarm outputs registered as plain outputs and as the alarm's, as every model does.
class Alarm : public ::testing::Test {
  protected:
    void SetUp() override {
        static const int pins[] = {16, 20, 22, -1};
        sim_board_reset();
        init_gpiowpi(pins);
        output_alarm_register({16, 20, 22});
        settings_load();
        g_warn_voltage_value = 10.7;
        g_err_voltage_value = 9.7;
        g_enable_buzzer_value = false;
    }
    void TearDown() override {
        g_warn_voltage_value = 10.7;
        g_err_voltage_value = 9.7;
        g_enable_buzzer_value = false;
        unsetenv("CAR_VOLTAGE_ALARM_ENABLED");
        settings_load();
    }
    static bool written(int pin) {
        for (const sim_call &c : sim_trace())
            if (std::string(c.name) == "digitalWrite" && c.args[0] == pin) return true;
        return false;
    }
};

TEST_F(Alarm, BandsComparedInDoublePrecisionFromASinglePrecisionVoltage) {
    const struct {
        float volts;
        bool buzzer;
        double warn;
        int pin16, pin20, pin22;
        bool pin22_written;
    } cases[] = {
        {10.71f, false, 10.7, 0, 0, 0, true},
        {12.0f, true, 10.7, 0, 0, 0, true},
        {10.7f, false, 10.7, 1, 0, 0, true}, // 10.6999998 lies below 10.7
        {9.71f, false, 10.7, 1, 0, 0, true},
        {9.7f, false, 10.7, 1, 1, 0, false}, // 9.69999981 lies below 9.7
        {9.69f, false, 10.7, 1, 1, 0, false},
        {9.69f, true, 10.7, 1, 1, 1, true},
        {10.5f, false, 10.5, 0, 0, 0, true}, // the first band wins where two hold
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.volts << " buzzer " << c.buzzer);
        SetUp();
        g_enable_buzzer_value = c.buzzer;
        g_warn_voltage_value = c.warn;
        sim_trace_clear();
        EXPECT_EQ(alarm_control(c.volts), 0);
        EXPECT_EQ(sim_pin(16).level, c.pin16);
        EXPECT_EQ(sim_pin(20).level, c.pin20);
        EXPECT_EQ(sim_pin(22).level, c.pin22);
        EXPECT_EQ(written(22), c.pin22_written);
    }
}

TEST_F(Alarm, ChangeBatteryLevelsAreReplacedByTheNextReading) {
    g_enable_buzzer_value = true;
    alarm_control(9.0f);
    EXPECT_EQ(sim_pin(22).level, 1);
    g_enable_buzzer_value = false;
    alarm_control(11.0f);
    EXPECT_EQ(sim_pin(16).level, 0);
    EXPECT_EQ(sim_pin(20).level, 0);
    EXPECT_EQ(sim_pin(22).level, 0) << "the buzzer is silenced whatever its setting";
}

TEST_F(Alarm, NotANumberAndDisabledAlarmDriveNothing) {
    sim_trace_clear();
    alarm_control(NAN);
    EXPECT_TRUE(sim_trace().empty());
    setenv("CAR_VOLTAGE_ALARM_ENABLED", "off", 1);
    settings_load();
    alarm_control(5.0f);
    EXPECT_TRUE(sim_trace().empty());
}

TEST_F(Alarm, LevelsOtherThanOnAndOffDoNothing) {
    sim_trace_clear();
    EXPECT_EQ(alarm_highest(2), 2);
    EXPECT_EQ(alarm_low(-1), -1);
    EXPECT_TRUE(sim_trace().empty());
}

TEST_F(Alarm, UnregisteredPinsAreNotDriven) {
    static const int none[] = {-1};
    init_gpiowpi(none);
    sim_trace_clear();
    alarm_control(9.0f);
    EXPECT_TRUE(sim_trace().empty());
    // No model configured: no alarm outputs at all.
    static const int pins[] = {16, 20, 22, -1};
    init_gpiowpi(pins);
    output_alarm_register({-1, -1, -1});
    sim_trace_clear();
    alarm_control(9.0f);
    EXPECT_TRUE(sim_trace().empty());
}

TEST_F(Alarm, DrivesTheOutputsTheModelNamesForTheAlarm) {
    static const int pins[] = {16, 20, 22, 23, 24, 25, -1};
    init_gpiowpi(pins);
    output_alarm_register({23, 24, 25});
    g_enable_buzzer_value = true;
    sim_trace_clear();
    alarm_control(9.0f);
    EXPECT_EQ(sim_pin(23).level, 1);
    EXPECT_EQ(sim_pin(24).level, 1);
    EXPECT_EQ(sim_pin(25).level, 1);
    for (int pin : {16, 20, 22}) EXPECT_FALSE(written(pin)) << pin;
}

} // namespace
