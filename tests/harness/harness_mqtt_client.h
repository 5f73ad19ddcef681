// A small MQTT 5 client for tests: connects with user and password, subscribes, keeps every
// message it receives (topic and payload) and publishes. Runs the library's loop thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

struct harness_mqtt_message {
    std::string topic;
    std::string payload;
};

class harness_mqtt_client {
  public:
    harness_mqtt_client();
    ~harness_mqtt_client(); // disconnects and stops the loop thread
    harness_mqtt_client(const harness_mqtt_client &) = delete;
    harness_mqtt_client &operator=(const harness_mqtt_client &) = delete;

    // Connects and waits for the broker's acceptance, at most timeout_ms. cafile non-empty: TLS.
    bool connect(const std::string &host, int port, const std::string &user, const std::string &password,
                 int timeout_ms = 15000, const std::string &cafile = "");
    // Subscribes at QoS 0 and waits for the broker's acknowledgement.
    bool subscribe(const std::string &topic, int timeout_ms = 15000);
    // Publishes payload (QoS 0 or 1, not retained) and waits until it has left the client.
    bool publish(const std::string &topic, const std::string &payload, int qos = 0, int timeout_ms = 15000);
    void disconnect();

    // Every message received so far, in arrival order.
    std::vector<harness_mqtt_message> messages() const;
    size_t message_count() const;
    void clear_messages();
    // Waits for a message, among those with index >= from, that matches pred. On success copies
    // it to *out (when given) and returns true.
    bool wait_for(const std::function<bool(const harness_mqtt_message &)> &pred, int timeout_ms,
                  size_t from = 0, harness_mqtt_message *out = nullptr) const;

  private:
    static void on_connect_cb(struct mosquitto *, void *obj, int rc, int flags, const mqtt5__property *);
    static void on_message_cb(struct mosquitto *, void *obj, const struct mosquitto_message *msg,
                              const mqtt5__property *);
    static void on_subscribe_cb(struct mosquitto *, void *obj, int mid, int count, const int *granted,
                                const mqtt5__property *);
    static void on_publish_cb(struct mosquitto *, void *obj, int mid, int rc, const mqtt5__property *);
    bool wait_mid(std::vector<int> &done, int mid, int timeout_ms);

    struct mosquitto *client_ = nullptr;
    bool loop_started_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int connack_ = -1; // -1 none yet, else the reason code
    std::vector<int> subscribed_;
    std::vector<int> published_;
    std::vector<harness_mqtt_message> messages_;
};
