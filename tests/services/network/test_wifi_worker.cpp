// The Wi-Fi requests on the command worker: they return at once while NetworkManager takes long,
// jobs run one at a time in arrival order, one Wi-Fi job waits at most (a second scan merges into
// a waiting one), and the stop lets the running job end, drops the waiting one and refuses later
// requests.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "modules/session/mqtt_dispatch.h"
#include "modules/session/mqtt_worker.h"
#include "modules/session/testing.h"
#include "tests/harness/harness_publish_capture.h"
#include "tests/services/network/wifi_fixture.h"

namespace {

using namespace std::chrono_literals;

const fake_call k_list_call = {"nmcli", "-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"};

const mqtt_message_row *row_of(int type) {
    const mqtt_message_row *row = g_mqtt_message_table;
    while (row->type != -1 && row->type != type) row++;
    return row;
}

int request_scan() {
    cJSON *body = cJSON_CreateObject();
    int result = mqtt_worker_submit(row_of(2003), body);
    cJSON_Delete(body);
    return result;
}

int request_change(const std::string &body_text) {
    cJSON *body = cJSON_Parse(body_text.c_str());
    EXPECT_NE(body, nullptr) << body_text;
    int result = mqtt_worker_submit(row_of(2004), body);
    cJSON_Delete(body);
    return result;
}

// The message types of the published reports, in order.
std::vector<int> published_types() {
    std::vector<int> out;
    for (const captured_publish &m : publish_capture_all()) {
        cJSON *root = cJSON_Parse(m.text.c_str());
        const cJSON *type =
            cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "head"), "message_type");
        out.push_back(cJSON_IsNumber(type) ? type->valueint : -1);
        cJSON_Delete(root);
    }
    return out;
}

class WorkerTest : public WifiTest {
  protected:
    void SetUp() override {
        WifiTest::SetUp();
        publish_capture_clear();
        set_active("Home");
        set_online("Home");
        store_connection("Home.nmconnection", "[wifi]\nssid=Home\n[wifi-security]\npsk=homepw\n");
        put("nmcli-scan.out", "Home:80\nCafe:65\n");
        start_log();
    }
    void TearDown() override {
        release();
        mqtt_worker_stop();
        WifiTest::TearDown();
    }
    // NetworkManager takes long: every nmcli call waits until release().
    void hold() { put("nmcli.hold", ""); }
    void release() { unlink((scenario_ + "/nmcli.hold").c_str()); }

    // Polls (up to a minute) until nmcli has been called at least n times.
    bool nmcli_called(size_t n) {
        for (int i = 0; i < 12000; i++) {
            if (calls("nmcli").size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    size_t count_of(const fake_call &call) const {
        std::vector<fake_call> all = all_calls();
        return (size_t)std::count(all.begin(), all.end(), call);
    }
    bool logged(const std::string &record) const {
        std::vector<std::string> r = log_records();
        return std::find(r.begin(), r.end(), record) != r.end();
    }
};

TEST_F(WorkerTest, RequestsReturnWhileAJobRunsAndRunOneAtATimeInOrder) {
    set_online("New");
    ASSERT_EQ(mqtt_worker_start(), 0);
    hold();
    EXPECT_EQ(request_scan(), MQTT_JOB_QUEUED);
    ASSERT_TRUE(nmcli_called(1)); // the scan has begun and waits for NetworkManager
    EXPECT_EQ(request_change(R"({"wifi_ssid":"New","wifi_password":"new-pw"})"), MQTT_JOB_QUEUED);
    EXPECT_EQ(request_scan(), MQTT_JOB_REFUSED);
    EXPECT_EQ(request_change(R"({"wifi_ssid":"Other","wifi_password":"other-pw"})"), MQTT_JOB_REFUSED);
    // Nothing of the change has started beside the scan.
    EXPECT_EQ(calls("nmcli").size(), 1u);
    EXPECT_TRUE(calls("iwgetid").empty());

    release();
    mqtt_worker_wait_idle();
    // The scan reported first; then the change, which took and so rebooted without a report.
    EXPECT_EQ(published_types(), (std::vector<int>{3003}));
    EXPECT_EQ(count_of(k_list_call), 1u);
    EXPECT_EQ(joins(), (std::vector<std::vector<std::string>>{{"New", "<stdin> new-pw"}}));
    EXPECT_EQ(reboots(), 1);
    std::vector<fake_call> all = all_calls();
    auto list_at = std::find(all.begin(), all.end(), k_list_call);
    auto iwgetid_at = std::find(all.begin(), all.end(), fake_call{"iwgetid", "-r"});
    EXPECT_LT(list_at - all.begin(), iwgetid_at - all.begin()) << "the change began before the scan ended";
    EXPECT_TRUE(logged("WARN WiFi操作进行中且已有请求等待，拒绝消息2003"));
    EXPECT_TRUE(logged("WARN WiFi操作进行中且已有请求等待，拒绝消息2004"));
    // The refused request's password went nowhere.
    EXPECT_EQ(log_text().find("other-pw"), std::string::npos);
    EXPECT_EQ(log_text().find("new-pw"), std::string::npos);
}

TEST_F(WorkerTest, AScanAskedForWhileAScanWaitsIsAnsweredByIt) {
    ASSERT_EQ(mqtt_worker_start(), 0);
    hold();
    EXPECT_EQ(request_scan(), MQTT_JOB_QUEUED);
    ASSERT_TRUE(nmcli_called(1));
    EXPECT_EQ(request_scan(), MQTT_JOB_QUEUED);
    EXPECT_EQ(request_scan(), MQTT_JOB_MERGED);
    EXPECT_EQ(request_scan(), MQTT_JOB_MERGED);
    release();
    mqtt_worker_wait_idle();
    EXPECT_EQ(count_of(k_list_call), 2u);
    EXPECT_EQ(published_types(), (std::vector<int>{3003, 3003}));
}

TEST_F(WorkerTest, AnIncompleteChangeIsQueuedAndThenChangesNothing) {
    ASSERT_EQ(mqtt_worker_start(), 0);
    for (const char *body :
         {R"({"wifi_ssid":"Other"})", R"({"wifi_ssid":7,"wifi_password":"x"})", R"({"wifi_password":"x"})"}) {
        EXPECT_EQ(request_change(body), MQTT_JOB_QUEUED) << body;
        mqtt_worker_wait_idle();
    }
    EXPECT_TRUE(all_calls().empty());
    EXPECT_TRUE(publish_capture_all().empty());
    EXPECT_EQ(reboots(), 0);
}

TEST_F(WorkerTest, TheStopEndsTheRunningJobDropsTheWaitingOneAndRefusesLaterRequests) {
    set_online("New");
    EXPECT_EQ(request_scan(), MQTT_JOB_REFUSED); // no worker yet
    ASSERT_EQ(mqtt_worker_start(), 0);
    hold();
    EXPECT_EQ(request_change(R"({"wifi_ssid":"New","wifi_password":"new-pw"})"), MQTT_JOB_QUEUED);
    ASSERT_TRUE(nmcli_called(1));
    EXPECT_EQ(request_scan(), MQTT_JOB_QUEUED);
    std::thread stopper(mqtt_worker_stop);
    // A waiting scan merges another one until the stop has begun; then requests are refused.
    bool stopping = false;
    for (int i = 0; i < 12000 && !stopping; i++) {
        stopping = request_scan() == MQTT_JOB_REFUSED;
        if (!stopping) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(stopping);
    release();
    stopper.join();
    EXPECT_EQ(joins().size(), 1u); // the change ran to its end
    EXPECT_EQ(count_of(k_list_call), 0u);
    EXPECT_EQ(request_scan(), MQTT_JOB_REFUSED);
    EXPECT_TRUE(logged("WARN WiFi工作线程未运行，拒绝消息2003"));
}

} // namespace
