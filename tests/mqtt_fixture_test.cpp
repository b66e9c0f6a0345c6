/*
 * Runs the MqttBroker and MqttSubscriber helpers against each other through real connections on
 * 127.0.0.1. Each test starts a broker in its own temporary folder, waits until a subscriber holds
 * its subscription, then sends a message with publishOnce and looks for its payload on the
 * subscriber's side. publishOnce drives a short-lived libmosquitto client by hand, with callbacks
 * that record progress for runUntil to check. Two of the tests stop and start the broker midway,
 * and the last one puts TLS on the line.
 */
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/mqtt_broker.h"
#include "support/mqtt_subscriber.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

// Filled by the callbacks, which run inside mosquitto_loop on the calling thread, so it needs no
// lock. An empty connectResult means no answer yet, as distinct from a refusal, which is a nonzero
// code.
struct PublishProgress {
  std::optional<int> connectResult;
  bool acknowledged = false;
};

template <typename Done>
bool runUntil(mosquitto* client, Done done) {
  // Each loop call waits at most 100 ms, so `done` is asked again at least that often while the
  // line is quiet. The last check after the deadline still counts what the final pass brought.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    if (mosquitto_loop(client, 100, 1) != MOSQ_ERR_SUCCESS) return false;
  return done();
}

// Connects, publishes once at QoS 1 and waits for the broker's PUBACK; whether all of it went through.
bool publishOnce(int port, const std::string& topic, const std::string& payload,
                 const std::optional<std::filesystem::path>& caFile = std::nullopt) {
  initMosquittoLibrary();
  PublishProgress progress;
  // `progress` is declared before the client because the callbacks keep a pointer to it: it must
  // be destroyed later. With no id given the library makes one up, which it allows only for a
  // clean session.
  std::unique_ptr<mosquitto, decltype(&mosquitto_destroy)> client(mosquitto_new(nullptr, true, &progress),
                                                                   &mosquitto_destroy);
  mosquitto_connect_callback_set(client.get(), [](mosquitto*, void* state, int result) {
    static_cast<PublishProgress*>(state)->connectResult = result;
  });
  mosquitto_publish_callback_set(client.get(), [](mosquitto*, void* state, int) {
    static_cast<PublishProgress*>(state)->acknowledged = true;
  });
  if (caFile && mosquitto_tls_set(client.get(), caFile->string().c_str(), nullptr, nullptr, nullptr, nullptr) != 0)
    return false;
  if (mosquitto_connect(client.get(), "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS) return false;
  // mosquitto_connect returns before the broker has accepted the session, so the answer is awaited
  // here. The result is read only once it is there, as runUntil came back true.
  if (!runUntil(client.get(), [&] { return progress.connectResult.has_value(); }) || *progress.connectResult != 0)
    return false;
  if (mosquitto_publish(client.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                        false) != MOSQ_ERR_SUCCESS)
    return false;
  // At QoS 1 the publish callback runs when the PUBACK arrives, not when the message is sent.
  const bool acknowledged = runUntil(client.get(), [&] { return progress.acknowledged; });
  mosquitto_disconnect(client.get());
  return acknowledged;
}

// The lambda owns its copy of the text, so it can be kept after the argument is gone. It matches
// on the payload alone, whatever the topic.
auto hasPayload(std::string payload) {
  return [payload = std::move(payload)](const std::vector<ReceivedMessage>& messages) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const ReceivedMessage& message) { return message.payload == payload; });
  };
}

const SubscriberOptions kPersistentSubscriber{.clientId = "fixture-subscriber", .topicFilter = "velmora/#"};

class MqttFixtureTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(MqttFixtureTest, SubscriberReceivesAPublishedMessage) {
  MqttBroker broker(dir.path() / "broker");
  MqttSubscriber subscriber(broker.port(), kPersistentSubscriber);
  // The message is not retained, so one published before the subscription stands would never reach
  // this subscriber.
  ASSERT_TRUE(subscriber.waitUntilSubscribed()) << broker.logTail();

  ASSERT_TRUE(publishOnce(broker.port(), "velmora/line/1", "21.5"));

  ASSERT_TRUE(subscriber.waitFor(hasPayload("21.5")));
  const auto received = subscriber.messagesOn("velmora/line/1");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_FALSE(received.front().retained);
}

TEST_F(MqttFixtureTest, MessageQueuedForAnAbsentSubscriberSurvivesABrokerRestart) {
  MqttBroker broker(dir.path() / "broker");
  {
    // Subscribes once and leaves with the end of the block. The broker then knows the client id
    // and its filter, and `returning` must use the same id to be given what was queued.
    MqttSubscriber leaving(broker.port(), kPersistentSubscriber);
    ASSERT_TRUE(leaving.waitUntilSubscribed()) << broker.logTail();
  }
  ASSERT_TRUE(publishOnce(broker.port(), "velmora/line/2", "queued while away"));
  broker.stop();
  broker.start();

  MqttSubscriber returning(broker.port(), kPersistentSubscriber);
  EXPECT_TRUE(returning.waitFor(hasPayload("queued while away"))) << broker.logTail();
}

TEST_F(MqttFixtureTest, SubscriberReconnectsByItselfAfterABrokerRestart) {
  MqttBroker broker(dir.path() / "broker");
  MqttSubscriber subscriber(broker.port(), kPersistentSubscriber);
  ASSERT_TRUE(subscriber.waitUntilSubscribed()) << broker.logTail();

  broker.stop();
  broker.start();
  // Nothing waits for the subscriber to be back, so the message may reach the broker before it
  // does.
  ASSERT_TRUE(publishOnce(broker.port(), "velmora/line/3", "after the restart"));

  EXPECT_TRUE(subscriber.waitFor(hasPayload("after the restart"))) << broker.logTail();
}

#ifndef _WIN32  // the Windows build of the library has no TLS
TEST_F(MqttFixtureTest, TlsListenerTakesClientsOfItsCaAndRefusesOthers) {
  const TestCertificates certificates(dir.path() / "certificates");
  MqttBroker broker(dir.path() / "broker", certificates.brokerTls());
  MqttSubscriber subscriber(broker.port(), {.clientId = "fixture-tls-subscriber", .topicFilter = "velmora/#", .caFile = certificates.caCert});
  ASSERT_TRUE(subscriber.waitUntilSubscribed()) << broker.logTail();

  EXPECT_TRUE(publishOnce(broker.port(), "velmora/tls", "trusted", certificates.caCert));
  EXPECT_TRUE(subscriber.waitFor(hasPayload("trusted")));
  // publishOnce hands over no client certificate, only the CA to check the broker against, so here
  // the client itself turns the broker's certificate down and the publish fails.
  EXPECT_FALSE(publishOnce(broker.port(), "velmora/tls", "untrusted", certificates.otherCaCert));
}
#endif

}  // namespace
}  // namespace velmora::testing
