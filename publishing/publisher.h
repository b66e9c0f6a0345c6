#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "line/acquisition_state.h"
#include "line/acquisition_host.h"
#include "line/line_observer.h"
#include "platform/wake.h"
#include "publishing/disk_queue.h"
#include "publishing/messages.h"
#include "settings/settings_file.h"

struct mosquitto;

namespace velmora {

struct PublisherOptions {
  std::string host;
  int port = 1883;
  LineTopics topics;
  std::string clientId;
  std::string userName;
  std::string password;  // read from its file; never logged or shown
  std::string caFile;    // TLS with the broker's certificate checked, when given
  std::filesystem::path queueDirectory = "publish-queue";
  DiskQueue::Limits queueLimits = {};
  std::chrono::milliseconds statsPeriod{10'000};
  std::chrono::milliseconds retryPeriod{2'000};
};

// The options that 数据发布 asks for, with the password read from its file; nothing and `why` when
// no connection could use them: a topic level with a wildcard, a prefix starting with "$", a topic,
// client id or user name beyond what MQTT carries, a port that is no whole number from 1 to 65535,
// a password file that others may read or that holds no password.
std::optional<PublisherOptions> publisherOptions(const PublishingSettingsValues& settings, std::string& why);

// Publishes the line to an MQTT broker on a thread of its own. Scans and alarm rows are handed over
// without waiting, kept in a queue on disk, and sent in order at QoS 1 in a persistent session: a
// broker away for a day, or a restart of the program meanwhile, loses none of them. The status is
// retained, "online" and "offline" (the will); each point's latest reading is retained; the line's
// counters go out every statsPeriod.
class Publisher final : public LineObserver {
 public:
  // The line's counters and its concentrator count, read on the publisher's thread.
  using Statistics = std::function<std::pair<LineStats, int>()>;

  static constexpr std::size_t kHandOverBound = 4096;  // waiting for the publisher's thread
  static constexpr std::size_t kInFlight = 32;         // sent and not yet acknowledged by the broker

  Publisher(PublisherOptions options, AcquisitionHost& host, Statistics statistics);
  ~Publisher() override;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  void scanClosed(const ClosedScan& scan) override;
  void alarmJournaled(const AlarmEvent& event) override;

 private:
  using Clock = std::chrono::steady_clock;
  using Item = std::variant<ScanCopy, AlarmEvent>;
  enum class Link { Down, Connecting, Up };

  void hand(Item item);
  void run();
  void waitForWork(Clock::time_point until);
  void serveClient(short events);
  void takeHandedOver();
  void sendQueued();
  void markDelivered();
  std::uint64_t deliveredUpTo() const;
  void publishLatest(const ScanCopy& scan);
  void publishStats();
  bool publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* id = nullptr);
  void connect();
  std::string endedAttemptReason() const;
  void linkUp();
  void tellRecovered();
  void lose(std::string reason);
  void dropClient();
  void leave();
  void sayOffline();
  std::string reasonOf(int code) const;
  std::string tlsReason() const;
  void tellDropped();
  std::string waitingText() const;

  static void onConnect(mosquitto* client, void* self, int code);
  static void onDisconnect(mosquitto* client, void* self, int code);
  static void onPublish(mosquitto* client, void* self, int id);
  static void onLog(mosquitto* client, void* self, int level, const char* text);

  PublisherOptions options_;
  AcquisitionHost& host_;
  Statistics statistics_;
  Wake wake_;  // any thread: something was handed over, or the publisher stops

  std::mutex handOverMutex_;  // handOver_ and handOverDropped_; never held across anything else
  std::deque<Item> handOver_;
  std::uint64_t handOverDropped_ = 0;
  std::atomic<bool> stopping_{false};

  // The publisher's thread only, from here on.
  DiskQueue queue_;
  bool queueOpen_ = false;
  mosquitto* client_ = nullptr;
  Link link_ = Link::Down;
  std::optional<std::string> lostBecause_;  // set by a callback, acted on after it
  bool connected_ = false;                  // likewise
  std::string lastLogError_;
  bool hostNameRefused_ = false;  // the library's TLS check of the broker's certificate, this attempt
  int handshakeError_ = 0;        // what the TLS handshake's first write met, taken off the socket
  int statusId_ = 0;              // the message id of "offline" until the broker acknowledges it
  std::map<int, std::uint64_t> inFlight_;  // message id -> sequence
  std::set<std::uint64_t> inFlightSequences_;
  std::uint64_t nextToSend_ = 1;
  std::uint64_t lastSent_ = 0;
  std::uint64_t markedDelivered_ = 0;
  Clock::time_point connectStarted_, nextAttempt_, nextStats_, nextMark_;
  bool downTold_ = false;
  Clock::time_point upSince_;
  bool recoveryPending_ = false;  // told once the connection has lasted
  bool dropTold_ = false;
  std::uint64_t droppedTold_ = 0;
  std::uint64_t pushFailures_ = 0;

  std::thread thread_;  // last: it starts once everything it uses is in place
};

// Publishing as 数据发布 asks for it: nothing when it names no broker, or when its settings are
// refused, which is told through the host. The program attaches it to the line.
std::unique_ptr<Publisher> publisherFor(const PublishingSettingsValues& settings, AcquisitionHost& host,
                                        Publisher::Statistics statistics);

// The line's counters and its concentrators, as the publisher reads them; `state` outlives the publisher.
Publisher::Statistics countersOf(const AcquisitionState& state);

}  // namespace velmora
