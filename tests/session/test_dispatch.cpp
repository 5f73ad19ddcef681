// The envelope and the table of message types: result codes, the watchdog reset, the control
// triple of drive and pin commands, and the handlers that need no token.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/session/testing.h"
#include "modules/settings/settings.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/session/mqtt_test_util.h"
#include "tests/support/fake_log.h"
#include "tests/support/test_files.h"

namespace {

const mqtt_message_row *row_of(int type) {
    for (const mqtt_message_row *x = g_mqtt_message_table; x->type != -1; x++)
        if (x->type == type) return x;
    return nullptr;
}

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override { mqtt_test_reset(); }
};

TEST(MessageTable, RowsAreUniqueCompleteAndEndWithTheSentinel) {
    struct {
        int type;
        const char *line;
    } required[] = {
        {2, "进入刷新"},        {3, "进入pwm控制"},           {4, "进入引脚控制"},
        {2001, "进入音频播放"}, {2002, "进入修改设备号"},     {2003, "进入查询WiFi"},
        {2004, "进入修改WiFi"}, {2006, "进入消息为2006验证"}, {2011, "重启成功"},
        {2012, "刷新成功"},
    };
    std::set<int> seen;
    size_t rows = 0;
    const mqtt_message_row *row = g_mqtt_message_table;
    for (; row->type != -1; row++, rows++) {
        EXPECT_TRUE(seen.insert(row->type).second) << "type " << row->type << " twice";
        EXPECT_NE(row->handler, nullptr) << row->type;
        EXPECT_NE(row->done_line, nullptr) << row->type;
    }
    EXPECT_EQ(row->handler, nullptr);
    EXPECT_EQ(row->done_line, nullptr);
    EXPECT_EQ(rows, sizeof required / sizeof required[0]);
    for (const auto &r : required) {
        const mqtt_message_row *found = nullptr;
        for (const mqtt_message_row *x = g_mqtt_message_table; x->type != -1; x++)
            if (x->type == r.type) found = x;
        ASSERT_NE(found, nullptr) << r.type;
        EXPECT_STREQ(found->done_line, r.line) << r.type;
    }
    // Exactly the drive, pin and camera commands are token-checked; every handler that may wait
    // on a child program, the disk or the network runs on the worker, in a class of its own kind.
    const std::set<int> worker_types = {2, 2002, 2003, 2004, 2011, 2012};
    for (const mqtt_message_row *x = g_mqtt_message_table; x->type != -1; x++) {
        EXPECT_EQ(x->guarded, x->type == 2 || x->type == 3 || x->type == 4) << x->type;
        const bool on_worker = worker_types.count(x->type) != 0;
        EXPECT_EQ(x->runs, on_worker ? MQTT_RUN_WORKER : MQTT_RUN_SESSION) << x->type;
        EXPECT_EQ(x->queue != nullptr, on_worker) << x->type;
        if (x->merges) {
            ASSERT_NE(x->queue, nullptr) << x->type;
            EXPECT_NE(x->queue->merged_line, nullptr) << x->type;
        }
    }
    EXPECT_FALSE(row_of(2004)->merges) << "two changes of network are never one";
    EXPECT_EQ(row_of(2003)->queue, row_of(2004)->queue);
    EXPECT_EQ(row_of(2)->queue, row_of(2012)->queue);
}

TEST_F(DispatchTest, EnvelopeResultsAndWatchdogReset) {
    struct {
        const char *text;
        int result;
        int type; // mqtt_dispatch_message_type() afterwards (0: untouched)
    } cases[] = {
        {"{\"head\":{\"message_type\":\"3\"},\"body\":{}}", 3, 0},
        {"{\"head\":{},\"body\":{}}", 3, 0},
        {"{\"head\":[3],\"body\":{}}", 3, 0},
        {"{\"head\":3,\"body\":{}}", 3, 0},
        {"{\"body\":{}}", 3, 0},
        {"{\"head\":{\"message_type\":null},\"body\":{}}", 3, 0},
        {"[{\"head\":{\"message_type\":5},\"body\":{}}]", 3, 0},
        {"\"head\"", 3, 0},
        {"{\"head\":{\"message_type\":5},\"body\":[]}", 1, 0},
        {"{\"head\":{\"message_type\":5}}", 1, 0},
        {"{\"head\":{\"message_type\":5},\"body\":\"{}\"}", 1, 0},
        {"{\"head\":{\"message_type\":5},\"body\":{}}", 0, 5},
        {"{\"body\":{},\"head\":{\"message_type\":5},\"extra\":1}", 0, 5},
        {"{\"head\":{\"message_type\":5.9},\"body\":{}}", 0, 5},
        {"{\"head\":{\"message_type\":-1},\"body\":{}}", 0, -1},
        {"{\"head\":{\"message_type\":1e999},\"body\":{}}", 0, 2147483647},
        {"{\"head\":{\"message_type\":-1e999},\"body\":{}}", 0, -2147483647 - 1},
        {"{\"head\":{\"message_type\":2006},\"body\":{}}", 0, 2006},
    };
    for (const auto &c : cases) {
        mqtt_test_reset();
        core_json_tree root(cJSON_Parse(c.text));
        ASSERT_TRUE(root) << c.text;
        EXPECT_EQ(device_message_receive(root.get()), c.result) << c.text;
        EXPECT_EQ(watchdog_idle(), c.result != 0) << c.text << ": fed only when accepted";
        EXPECT_EQ(mqtt_dispatch_message_type(), c.type) << c.text;
    }
    EXPECT_EQ(device_message_receive(nullptr), 3);
}

TEST_F(DispatchTest, DriveCommandFillsTheTripleCutToEightBits) {
    struct {
        const char *pwm_ctrl;
        uint8_t type, mode, val;
    } cases[] = {
        {"{\"type\":1,\"mode\":2,\"val\":300}", 1, 2, 44},
        {"{\"val\":7,\"type\":3,\"mode\":4}", 3, 4, 7},
        {"{\"type\":-1,\"mode\":256,\"val\":2.9}", 255, 0, 2},
        {"{\"type\":\"1\",\"mode\":true,\"val\":null}", 0, 1, 0}, // cJSON's integer view: true is 1
        {"{\"type\":1e30,\"mode\":-1e30,\"val\":65535}", 255, 0, 255},
    };
    for (const auto &c : cases) {
        mqtt_test_reset();
        mqtt_dispatch_valt()[0] = mqtt_dispatch_valt()[1] = mqtt_dispatch_valt()[2] = 99;
        std::string text = "{\"head\":{\"message_type\":3},\"body\":{\"token\":\"t\",\"token_time\":\"" +
                           future_time() + "\",\"pin_setctrl\":[],\"pwm_ctrl\":" + c.pwm_ctrl + "}}";
        EXPECT_EQ(handle_text(text), 0) << c.pwm_ctrl;
        EXPECT_EQ(mqtt_dispatch_valt()[0], c.type) << c.pwm_ctrl;
        EXPECT_EQ(mqtt_dispatch_valt()[1], c.mode) << c.pwm_ctrl;
        EXPECT_EQ(mqtt_dispatch_valt()[2], c.val) << c.pwm_ctrl;
    }
}

TEST_F(DispatchTest, IncompleteDriveOrPinCommandDrivesNothingButChecksTheToken) {
    const char *bodies[] = {
        "{\"pwm_ctrl\":{\"type\":1,\"mode\":2,\"val\":3}}",          // type 3 without pin_setctrl
        "{\"pin_setctrl\":{},\"pwm_ctrl\":{\"type\":1,\"mode\":2}}", // no val
        "{\"pin_setctrl\":{},\"pwm_ctrl\":[1,2,3]}",                 // not an object
    };
    for (const char *b : bodies) {
        mqtt_test_reset();
        mqtt_dispatch_valt()[0] = mqtt_dispatch_valt()[1] = mqtt_dispatch_valt()[2] = 99;
        core_json_tree body(cJSON_Parse(b));
        ASSERT_TRUE(body) << b;
        cJSON_AddStringToObject(body.get(), "token", "token-A");
        cJSON_AddStringToObject(body.get(), "token_time", future_time().c_str());
        EXPECT_EQ(handle_text(envelope(3, body.release())), 0) << b;
        EXPECT_EQ(mqtt_dispatch_valt()[2], 99) << b;
        EXPECT_EQ(mqtt_auth_reference(), "token-A") << b;
        EXPECT_EQ(take_verify_requests().size(), 1u) << b;
        EXPECT_FALSE(watchdog_idle()) << b;
    }
}

TEST_F(DispatchTest, PinCommandStoresPinAndSwitchValue) {
    struct {
        const char *pin_setctrl;
        uint8_t pin, val;
    } cases[] = {
        {"{\"pin\":7,\"val\":256}", 7, 0},       {"{\"pin\":7,\"val\":2}", 7, 1},
        {"{\"pin\":263,\"val\":1}", 7, 1},       {"{\"pin\":5,\"val\":0}", 5, 0},
        {"{\"pin\":\"5\",\"val\":\"1\"}", 0, 0},
    };
    for (const auto &c : cases) {
        mqtt_test_reset();
        mqtt_dispatch_valt()[0] = mqtt_dispatch_valt()[1] = mqtt_dispatch_valt()[2] = 99;
        std::string text = "{\"head\":{\"message_type\":4},\"body\":{\"token\":\"t\",\"token_time\":\"" +
                           future_time() + "\",\"pwm_ctrl\":0,\"pin_setctrl\":" + c.pin_setctrl + "}}";
        EXPECT_EQ(handle_text(text), 0) << c.pin_setctrl;
        EXPECT_EQ(mqtt_dispatch_valt()[0], 0) << c.pin_setctrl;
        EXPECT_EQ(mqtt_dispatch_valt()[1], c.pin) << c.pin_setctrl;
        EXPECT_EQ(mqtt_dispatch_valt()[2], c.val) << c.pin_setctrl;
    }
    // Without pwm_ctrl nothing is stored.
    mqtt_test_reset();
    mqtt_dispatch_valt()[1] = 99;
    EXPECT_EQ(handle_text("{\"head\":{\"message_type\":4},\"body\":{\"token\":\"t\",\"token_time\":\"" +
                          future_time() + "\",\"pin_setctrl\":{\"pin\":7,\"val\":1}}}"),
              0);
    EXPECT_EQ(mqtt_dispatch_valt()[1], 99);
}

TEST_F(DispatchTest, RefusedTokenActsOnNothing) {
    std::string text =
        "{\"head\":{\"message_type\":4},\"body\":{\"token\":\"t\",\"token_time\":\"1\",\"pwm_ctrl\":0,"
        "\"pin_setctrl\":{\"pin\":7,\"val\":1}}}";
    mqtt_dispatch_valt()[1] = 99;
    EXPECT_EQ(handle_text(text), 0);
    EXPECT_EQ(mqtt_dispatch_valt()[1], 99);
    EXPECT_EQ(g_verify_index, 1);
    EXPECT_TRUE(watchdog_idle()); // a refused command does not feed the watchdog
}

// A guarded command feeds the watchdog only when its token check lets it through; every other
// accepted envelope feeds it whatever it holds.
TEST_F(DispatchTest, OnlyAuthorisedGuardedCommandsFeedTheWatchdog) {
    const std::string valid = "\"token\":\"t\",\"token_time\":\"" + future_time() + "\"";
    const std::string expired = "\"token\":\"t\",\"token_time\":\"1\"";
    const std::string pin = ",\"pwm_ctrl\":0,\"pin_setctrl\":{\"pin\":9,\"val\":1}";
    const std::string forward = ",\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":150},\"pin_setctrl\":{}";
    struct {
        const char *what;
        bool server_refused;
        int type;
        std::string body;
        bool fed; // the watchdog fed by it
    } const cases[] = {
        {"drive, no token", false, 3, "{\"token_time\":\"4102444800\"" + forward + "}", false},
        {"drive, no expiry", false, 3, "{\"token\":\"t\"" + forward + "}", false},
        {"drive, token a number", false, 3, "{\"token\":7,\"token_time\":\"4102444800\"" + forward + "}",
         false},
        {"drive, expired", false, 3, "{" + expired + forward + "}", false},
        {"drive, refused by the server", true, 3, "{" + valid + forward + "}", false},
        {"pin, expired", false, 4, "{" + expired + pin + "}", false},
        {"pin, refused by the server", true, 4, "{" + valid + pin + "}", false},
        {"camera, expired", false, 2, "{" + expired + "}", false},
        {"camera, no token", false, 2, "{}", false},
        {"drive, authorised", false, 3, "{" + valid + forward + "}", true},
        {"pin, authorised", false, 4, "{" + valid + pin + "}", true},
        {"drive, authorised but incomplete", false, 3, "{" + valid + "}", true},
        {"unlisted type", true, 5, "{}", true},
        {"verification answer", true, 2006, "{\"status\":\"0\"}", true},
        {"audio request", true, 2001, "{}", true},
    };
    for (const auto &c : cases) {
        mqtt_test_reset();
        if (c.server_refused) {
            handle_text("{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"0\",\"only_id\":\"x\"}}");
            ASSERT_FALSE(mqtt_auth_server_verdict());
            watchdog_state_rest();
        }
        std::string head = "{\"head\":{\"message_type\":" + std::to_string(c.type) + "}";
        std::string text = head + ",\"body\":" + c.body + "}";
        EXPECT_EQ(handle_text(text), 0) << c.what;
        EXPECT_EQ(!watchdog_idle(), c.fed) << c.what;
        EXPECT_EQ(mqtt_dispatch_message_type(), c.type) << c.what;
    }
}

// A table of the test's own: the dispatcher must enforce any row, not only the controller's.
std::mutex s_seen_lock; // guards the three below
std::vector<int> s_seen;
std::vector<std::thread::id> s_seen_on;
bool s_gate_open = true;
std::condition_variable s_gate;

void recording_handler(const cJSON *body) {
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(body, "n");
    std::unique_lock<std::mutex> lock(s_seen_lock);
    s_seen.push_back(cJSON_IsNumber(n) ? n->valueint : -1);
    s_seen_on.push_back(std::this_thread::get_id());
    s_gate.notify_all();
    if (cJSON_GetObjectItemCaseSensitive(body, "hold")) s_gate.wait(lock, [] { return s_gate_open; });
}

const mqtt_queue_class k_class_a = {"甲", "甲已在等待，合并"};
const mqtt_queue_class k_class_b = {"乙", nullptr};

// clang-format off
const mqtt_message_row k_test_table[] = {
    /* type  guarded  runs              queue       merges  handler            line */
    {  90,   true,    MQTT_RUN_SESSION, nullptr,    false,  recording_handler, "90" },
    {  91,   true,    MQTT_RUN_WORKER,  &k_class_a, false,  recording_handler, "91" },
    {  92,   false,   MQTT_RUN_WORKER,  &k_class_a, true,   recording_handler, "92" },
    {  93,   false,   MQTT_RUN_WORKER,  &k_class_b, false,  recording_handler, "93" },
    {  94,   false,   MQTT_RUN_WORKER,  &k_class_b, false,  recording_handler, "94" },
    {  95,   false,   MQTT_RUN_SESSION, nullptr,    false,  recording_handler, "95" },
    {  -1,   false,   MQTT_RUN_SESSION, nullptr,    false,  nullptr,           nullptr },
};
// clang-format on

class TableTest : public DispatchTest {
  protected:
    void SetUp() override {
        DispatchTest::SetUp();
        std::lock_guard<std::mutex> lock(s_seen_lock);
        s_seen.clear();
        s_seen_on.clear();
        s_gate_open = true;
        ASSERT_EQ(mqtt_worker_start(), 0);
    }
    void TearDown() override {
        open_gate();
        mqtt_worker_wait_idle();
        mqtt_worker_stop();
    }
    static int dispatch(int type, const std::string &body) {
        core_json_tree root(cJSON_Parse(
            ("{\"head\":{\"message_type\":" + std::to_string(type) + "},\"body\":" + body + "}").c_str()));
        return mqtt_dispatch_table(k_test_table, root.get());
    }
    static void open_gate() {
        std::lock_guard<std::mutex> lock(s_seen_lock);
        s_gate_open = true;
        s_gate.notify_all();
    }
    static std::vector<int> seen() {
        std::lock_guard<std::mutex> lock(s_seen_lock);
        return s_seen;
    }
    // Waits (up to a minute) until the handlers have run n times.
    static bool seen_count(size_t n) {
        std::unique_lock<std::mutex> lock(s_seen_lock);
        return s_gate.wait_for(lock, std::chrono::seconds(60), [n] { return s_seen.size() >= n; });
    }
};

TEST_F(TableTest, AGuardedRowIsTokenCheckedWhateverItsHandlerAndWhereverItRuns) {
    const std::string valid = "\"token\":\"t\",\"token_time\":\"" + future_time() + "\"";
    const struct {
        int type;
        std::string body;
        bool runs;
    } cases[] = {
        {90, "{\"n\":1}", false},
        {90, "{\"n\":2,\"token\":\"t\",\"token_time\":\"1\"}", false},
        {91, "{\"n\":3}", false},
        {90, "{\"n\":4," + valid + "}", true},
        {91, "{\"n\":5," + valid + "}", true},
    };
    for (const auto &c : cases) {
        mqtt_test_reset();
        ASSERT_EQ(dispatch(c.type, c.body), 0) << c.body;
        mqtt_worker_wait_idle();
        EXPECT_EQ(!watchdog_idle(), c.runs) << c.body;
    }
    EXPECT_EQ(seen(), (std::vector<int>{4, 5}));
    std::lock_guard<std::mutex> lock(s_seen_lock);
    EXPECT_EQ(s_seen_on[0], std::this_thread::get_id()) << "a session row runs at once, here";
    EXPECT_NE(s_seen_on[1], std::this_thread::get_id()) << "a worker row runs on the worker";
}

TEST_F(TableTest, TheWorkerRunsJobsInOrderOneWaitingPerClassAndNeverHoldsUpSessionRows) {
    {
        std::lock_guard<std::mutex> lock(s_seen_lock);
        s_gate_open = false;
    }
    auto submit = [](int type, int n, bool hold = false) {
        core_json_tree body(cJSON_CreateObject());
        cJSON_AddNumberToObject(body.get(), "n", n);
        if (hold) cJSON_AddTrueToObject(body.get(), "hold");
        const mqtt_message_row *row = k_test_table;
        while (row->type != type) row++;
        return mqtt_worker_submit(row, body.get());
    };
    EXPECT_EQ(submit(92, 1, true), MQTT_JOB_QUEUED);
    ASSERT_TRUE(seen_count(1));                 // the first job runs and holds the worker
    EXPECT_EQ(submit(92, 2), MQTT_JOB_QUEUED);  // the running one does not count as waiting
    EXPECT_EQ(submit(92, 3), MQTT_JOB_MERGED);  // answered by job 2
    EXPECT_EQ(submit(91, 4), MQTT_JOB_REFUSED); // class A already has one waiting
    EXPECT_EQ(submit(93, 5), MQTT_JOB_QUEUED);
    EXPECT_EQ(submit(94, 6), MQTT_JOB_REFUSED); // another row, same class B
    EXPECT_EQ(submit(93, 7), MQTT_JOB_REFUSED); // row 93 does not merge
    // A session row is handled at once while the worker is held.
    ASSERT_EQ(dispatch(95, "{\"n\":8}"), 0);
    EXPECT_EQ(seen(), (std::vector<int>{1, 8}));
    open_gate();
    mqtt_worker_wait_idle();
    EXPECT_EQ(seen(), (std::vector<int>{1, 8, 2, 5}));

    // Once stopped, the worker refuses; a dispatch of a worker row is then dropped, not run here.
    mqtt_worker_stop();
    EXPECT_EQ(submit(93, 9), MQTT_JOB_REFUSED);
    ASSERT_EQ(dispatch(93, "{\"n\":10}"), 0);
    EXPECT_EQ(seen(), (std::vector<int>{1, 8, 2, 5}));
}

class RebootTest : public DispatchTest {
  protected:
    void SetUp() override {
        DispatchTest::SetUp();
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
        setenv("CAR_FAKE_LOG", (dir_ + "/fake.log").c_str(), 1);
        setenv("CAR_INSTALL_DIR", dir_.c_str(), 1);
        settings_load();
    }
    void TearDown() override {
        unsetenv("CAR_FAKE_LOG");
        unsetenv("CAR_INSTALL_DIR");
        settings_load();
    }
    harness_scratch_dir scratch_{"car-mqtt-reboot"};
    std::string dir_;
};

TEST_F(RebootTest, RebootRunsWithoutAnyToken) {
    mqtt_auth_set_server_verdict(false); // even while the server refuses
    g_verify_index = 1;
    EXPECT_EQ(handle_text("{\"head\":{\"message_type\":2011},\"body\":{}}"), 0);
    std::vector<fake_call> calls = fake_log_calls(dir_ + "/fake.log", "sudo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (fake_call{"sudo", "reboot"}));
    EXPECT_EQ(fake_log_calls(dir_ + "/fake.log", "reboot").size(), 1u);
}

TEST_F(RebootTest, OtherTypesRebootNothing) {
    for (const char *t :
         {"{\"head\":{\"message_type\":2010},\"body\":{}}", "{\"head\":{\"message_type\":2011},\"body\":[]}",
          "{\"head\":{\"message_type\":\"2011\"},\"body\":{}}"})
        handle_text(t);
    EXPECT_TRUE(fake_log_read(dir_ + "/fake.log").empty());
}

TEST_F(RebootTest, ChangeNameHandsDateAndIdToTheIdChange) {
    std::ofstream(dir_ + "/Deviceld.txt") << "AB0101CDEFGH12";
    EXPECT_EQ(handle_text("{\"head\":{\"message_type\":2002},\"body\":{\"id\":\"AB0102CDEFGH99\","
                          "\"date\":\"202501311530\"}}"),
              0);
    EXPECT_EQ(test_read_file(dir_ + "/Deviceld.txt"), "AB0102CDEFGH99");
    EXPECT_EQ(test_read_file(dir_ + "/deviceback/Deviceld.txt.202501311530"), "AB0101CDEFGH12");
}

TEST_F(RebootTest, ChangeNameNeedsTwoStrings) {
    std::ofstream(dir_ + "/Deviceld.txt") << "AB0101CDEFGH12";
    for (const char *body : {"{\"id\":\"AB0102CDEFGH99\"}", "{\"date\":\"202501311530\"}",
                             "{\"id\":12345678901234,\"date\":\"202501311530\"}",
                             "{\"id\":\"AB0102CDEFGH99\",\"date\":202501311530}"}) {
        core_json_tree b(cJSON_Parse(body));
        ASSERT_TRUE(b) << body;
        EXPECT_EQ(device_mqttchange_name(b.get()), 0) << body;
    }
    EXPECT_EQ(test_read_file(dir_ + "/Deviceld.txt"), "AB0101CDEFGH12");
    EXPECT_TRUE(fake_log_read(dir_ + "/fake.log").empty());
}

} // namespace
