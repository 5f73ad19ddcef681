// A small libmosquitto client for tests: the broker's side of what the controller sends and gets.
#include "tests/harness/harness_mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace {

void lib_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

harness_mqtt_client::harness_mqtt_client() {
    lib_init_once();
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_) return;
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(client_, on_connect_cb);
    mosquitto_message_v5_callback_set(client_, on_message_cb);
    mosquitto_subscribe_v5_callback_set(client_, on_subscribe_cb);
    mosquitto_publish_v5_callback_set(client_, on_publish_cb);
}

harness_mqtt_client::~harness_mqtt_client() {
    disconnect();
    if (client_) mosquitto_destroy(client_);
}

void harness_mqtt_client::on_connect_cb(struct mosquitto *, void *obj, int rc, int,
                                        const mosquitto_property *) {
    auto *self = static_cast<harness_mqtt_client *>(obj);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->connack_ = rc;
    self->changed_.notify_all();
}

void harness_mqtt_client::on_message_cb(struct mosquitto *, void *obj, const struct mosquitto_message *msg,
                                        const mosquitto_property *) {
    auto *self = static_cast<harness_mqtt_client *>(obj);
    harness_mqtt_message m;
    m.topic = msg->topic ? msg->topic : "";
    if (msg->payload && msg->payloadlen > 0)
        m.payload.assign(static_cast<const char *>(msg->payload), msg->payloadlen);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back(std::move(m));
    self->changed_.notify_all();
}

void harness_mqtt_client::on_subscribe_cb(struct mosquitto *, void *obj, int mid, int, const int *,
                                          const mosquitto_property *) {
    auto *self = static_cast<harness_mqtt_client *>(obj);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->subscribed_.push_back(mid);
    self->changed_.notify_all();
}

void harness_mqtt_client::on_publish_cb(struct mosquitto *, void *obj, int mid, int,
                                        const mosquitto_property *) {
    auto *self = static_cast<harness_mqtt_client *>(obj);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->published_.push_back(mid);
    self->changed_.notify_all();
}

bool harness_mqtt_client::connect(const std::string &host, int port, const std::string &user,
                                  const std::string &password, int timeout_ms, const std::string &cafile) {
    if (!client_) return false;
    if (!user.empty() &&
        mosquitto_username_pw_set(client_, user.c_str(), password.c_str()) != MOSQ_ERR_SUCCESS)
        return false;
    if (!cafile.empty() &&
        mosquitto_tls_set(client_, cafile.c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connack_ = -1;
    }
    if (mosquitto_connect(client_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS) return false;
    if (!loop_started_) {
        if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) return false;
        loop_started_ = true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return connack_ >= 0; });
    return connack_ == 0;
}

bool harness_mqtt_client::wait_mid(std::vector<int> &done, int mid, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return std::find(done.begin(), done.end(), mid) != done.end(); });
}

bool harness_mqtt_client::subscribe(const std::string &topic, int timeout_ms) {
    int mid = 0;
    if (!client_ || mosquitto_subscribe(client_, &mid, topic.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
    return wait_mid(subscribed_, mid, timeout_ms);
}

bool harness_mqtt_client::publish(const std::string &topic, const std::string &payload, int qos,
                                  int timeout_ms) {
    int mid = 0;
    if (!client_ || mosquitto_publish(client_, &mid, topic.c_str(), (int)payload.size(), payload.data(), qos,
                                      false) != MOSQ_ERR_SUCCESS)
        return false;
    return wait_mid(published_, mid, timeout_ms);
}

void harness_mqtt_client::disconnect() {
    if (!client_) return;
    mosquitto_disconnect(client_);
    if (loop_started_) {
        mosquitto_loop_stop(client_, false);
        loop_started_ = false;
    }
}

std::vector<harness_mqtt_message> harness_mqtt_client::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

size_t harness_mqtt_client::message_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

void harness_mqtt_client::clear_messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

bool harness_mqtt_client::wait_for(const std::function<bool(const harness_mqtt_message &)> &pred,
                                   int timeout_ms, size_t from, harness_mqtt_message *out) const {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = [&] {
        for (size_t i = from; i < messages_.size(); i++) {
            if (pred(messages_[i])) {
                if (out) *out = messages_[i];
                return true;
            }
        }
        return false;
    };
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), found);
}
