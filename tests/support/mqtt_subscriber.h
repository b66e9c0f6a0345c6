#pragma once

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

inline void initMosquittoLibrary() {
  [[maybe_unused]] static const int once = mosquitto_lib_init();
}

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
  std::chrono::system_clock::time_point receivedAt;
};

struct SubscriberOptions {
  std::string clientId;
  std::string topicFilter;
  // A persistent session by default: the broker keeps QoS 1 messages for it while it is away.
  bool cleanSession = false;
  std::optional<std::filesystem::path> caFile = std::nullopt;
};

// A client on 127.0.0.1:<port> that subscribes at QoS 1 on every connect, reconnects by itself
// and keeps everything it receives. Its network loop runs on a thread of its own, which alone calls
// the library once it runs: the Windows build of the library has no locks of its own.
class MqttSubscriber {
 public:
  MqttSubscriber(int port, SubscriberOptions options)
      : options_(std::move(options)), client_(newClient(options_, this), &mosquitto_destroy) {
    mosquitto_connect_callback_set(client_.get(), &MqttSubscriber::onConnect);
    mosquitto_subscribe_callback_set(client_.get(), &MqttSubscriber::onSubscribe);
    mosquitto_disconnect_callback_set(client_.get(), &MqttSubscriber::onDisconnect);
    mosquitto_message_callback_set(client_.get(), &MqttSubscriber::onMessage);
    if (options_.caFile)
      check(mosquitto_tls_set(client_.get(), options_.caFile->string().c_str(), nullptr, nullptr, nullptr, nullptr), "tls_set");
    // A refused first attempt is not fatal: the network thread keeps trying.
    mosquitto_connect_async(client_.get(), "127.0.0.1", port, 10);
    network_ = std::thread([this] { serve(); });
  }

  ~MqttSubscriber() {
    stopping_ = true;
    network_.join();
    mosquitto_disconnect(client_.get());
  }

  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  // Whether the broker has confirmed the subscription on the present connection.
  bool waitUntilSubscribed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return subscribed_; });
  }

  // Whether `condition`, given every message so far, came to hold in time.
  template <typename Condition>
  bool waitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(std::as_const(messages_)); });
  }

  std::vector<ReceivedMessage> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  std::vector<ReceivedMessage> messagesOn(const std::string& topic) const {
    std::vector<ReceivedMessage> matching;
    std::lock_guard lock(mutex_);
    std::copy_if(messages_.begin(), messages_.end(), std::back_inserter(matching),
                 [&](const ReceivedMessage& message) { return message.topic == topic; });
    return matching;
  }

 private:
  static mosquitto* newClient(const SubscriberOptions& options, MqttSubscriber* self) {
    initMosquittoLibrary();
    mosquitto* client = mosquitto_new(options.clientId.c_str(), options.cleanSession, self);
    if (!client) throw std::runtime_error("mosquitto_new failed");
    return client;
  }

  // The connection's traffic until the subscriber ends; a lost or refused connection is tried again
  // each second.
  void serve() {
    while (!stopping_) {
      if (mosquitto_loop(client_.get(), 100, 1) == MOSQ_ERR_SUCCESS) continue;
      const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!stopping_ && std::chrono::steady_clock::now() < retry)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!stopping_) mosquitto_reconnect(client_.get());
    }
  }

  static void check(int result, const char* what) {
    if (result != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("mosquitto_") + what + ": " +
                                                             mosquitto_strerror(result));
  }

  static MqttSubscriber& self(void* userdata) { return *static_cast<MqttSubscriber*>(userdata); }

  static void onConnect(mosquitto* client, void* userdata, int result) {
    if (result == 0) mosquitto_subscribe(client, nullptr, self(userdata).options_.topicFilter.c_str(), 1);
  }

  static void onSubscribe(mosquitto*, void* userdata, int, int, const int*) {
    self(userdata).update([](MqttSubscriber& subscriber) { subscriber.subscribed_ = true; });
  }

  static void onDisconnect(mosquitto*, void* userdata, int) {
    self(userdata).update([](MqttSubscriber& subscriber) { subscriber.subscribed_ = false; });
  }

  static void onMessage(mosquitto*, void* userdata, const mosquitto_message* message) {
    const char* payload = static_cast<const char*>(message->payload);
    ReceivedMessage received{message->topic,
                             payload ? std::string(payload, static_cast<std::size_t>(message->payloadlen)) : "",
                             message->retain, std::chrono::system_clock::now()};
    self(userdata).update([&](MqttSubscriber& subscriber) { subscriber.messages_.push_back(std::move(received)); });
  }

  template <typename Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex_);
      change(*this);
    }
    changed_.notify_all();
  }

  SubscriberOptions options_;
  std::unique_ptr<mosquitto, decltype(&mosquitto_destroy)> client_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;
  std::vector<ReceivedMessage> messages_;
  std::atomic<bool> stopping_{false};
  std::thread network_;  // last: it starts once everything it uses is in place
};

}  // namespace velmora::testing
