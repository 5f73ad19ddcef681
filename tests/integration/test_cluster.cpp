// The controller on a two-node broker cluster: given both nodes it connects to the first, the
// app on the second node gets its heartbeat and drives it; when the first node stops, the
// controller is on the second within its back-off plus a few seconds and drives again.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_cluster.h"
#include "tests/support/vehicle_test.h"

namespace {

const std::string k_id = k_vehicle_id;
const std::string k_app2dev = "app2dev/" + k_id;
const std::string k_car_password = "car-cluster-secret";
const std::string k_app_password = "app-cluster-secret";

bool is_heartbeat(const test_mqtt_message &m) { return m.topic == "dev2app/" + k_id; }

// Publishes drive commands until the board shows the value (the session may still be
// subscribing, and the subscription still travelling across the cluster).
bool drive_reaches_board(test_mqtt_client &app, controller_process &ctl, int val, int timeout_ms) {
    return command_reaches_board(app, k_app2dev, drive_command(val, "tok-A"), ctl, car0101_forward_write(val),
                                 timeout_ms);
}

TEST(BrokerCluster, ControllerRidesOutTheLossOfItsNode) {
    test_cluster cluster({{"car", k_car_password}, {"app", k_app_password}});
    ASSERT_TRUE(cluster.start()) << cluster.output();
    const std::string node1 = cluster.host() + ":" + std::to_string(cluster.port(1));
    const std::string node2 = cluster.host() + ":" + std::to_string(cluster.port(2));

    test_mqtt_client app;
    ASSERT_TRUE(
        app.connect(cluster.host(), cluster.port(2), cluster.mqtt_user("app"), k_app_password, 10000));
    ASSERT_TRUE(app.subscribe("dev2app/" + k_id, 10000));

    controller_process ctl;
    ctl.use_broker(node1 + "," + node2, test_free_port(), cluster.mqtt_user("car"), k_car_password);
    ASSERT_TRUE(ctl.start());
    ASSERT_TRUE(ctl.wait_for_log("Connected to broker", 20000)) << ctl.stderr_text();
    EXPECT_TRUE(ctl.log_lines_with("moving to").empty()) << "not on the first node";

    // Across the cluster: the heartbeat from node 1 reaches the app on node 2, and its command
    // reaches the board.
    EXPECT_TRUE(app.wait_for(is_heartbeat, 30000));
    ASSERT_TRUE(drive_reaches_board(app, ctl, 200, 20000));

    size_t heartbeats = app.message_count();
    auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(cluster.stop_node(1)) << cluster.output();
    // The back-off after a lost session is 2 s; the rest is slack for a loaded machine.
    ASSERT_TRUE(controller_process::wait_until(
        [&] { return ctl.log_lines_with("Connected to broker").size() >= 2; }, 2000 + 15000))
        << "not back on the cluster";
    long back_ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - stopped_at)
                       .count();
    EXPECT_EQ(ctl.log_lines_with("broker " + node1 + " unavailable, moving to " + node2).size(), 1u);
    EXPECT_TRUE(drive_reaches_board(app, ctl, 190, 20000));
    EXPECT_TRUE(app.wait_for(is_heartbeat, 30000, heartbeats));
    for (const std::string &line : ctl.log_lines())
        EXPECT_EQ(line.find(k_car_password), std::string::npos) << "password in the log: " << line;
    RecordProperty("failover_ms", std::to_string(back_ms));
    printf("on node 2 %ld ms after node 1 was stopped\n", back_ms);
}

} // namespace
