#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "line/acquisition_state.h"
#include "line/acquisition_host.h"
#include "line/line_observer.h"
#include "platform/socket_wait.h"
#include "platform/wake.h"
#include "publishing/messages.h"
#include "publishing/outbox.h"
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
  QueueLimits queueLimits = {};
  std::chrono::milliseconds statsPeriod{10'000};
  std::chrono::milliseconds retryPeriod{2'000};
  // Where the count of records that only memory holds, the disk refusing them, is kept for a window to
  // show: stored by the publisher's thread after each wake-up. Outlives the publisher.
  std::atomic<std::size_t>* recordsHeld = nullptr;
};

// The options that 数据发布 asks for, with the password read from its file; nothing and `why` when
// no connection could use them: a topic level with a wildcard, a prefix starting with "$", a topic,
// client id or user name beyond what MQTT carries, a port that is no whole number from 1 to 65535,
// a password file that others may read or that holds no password.
std::optional<PublisherOptions> publisherOptions(const PublishingSettingsValues& settings, std::string& why);

// Publishes the line to an MQTT broker on a thread of its own. Scans and alarm rows are kept in a queue
// on disk by the thread that tells of them, before it goes on, and sent in order at QoS 1 in a
// persistent session: a broker away for a day, or a restart or a crash of the program meanwhile, loses
// none of them. The status is retained, "online" and "offline" (the will); each point's latest reading
// is retained; the line's counters go out every statsPeriod; each hour's statistics of every point go
// out as the first scan of the next hour closes, queued like the scans, and the hour begun as the
// publisher stops.
// Threads: scanClosed on the poll worker, alarmJournaled on the worker or the UI thread; the rest of
// the work on the publisher's own thread. The queue is opened by the constructing thread.
class Publisher final : public LineObserver {
 public:
  // The line's counters and its concentrator count, read on the publisher's thread.
  using Statistics = std::function<std::pair<LineStats, int>()>;

  static constexpr std::size_t kInFlight = 32;  // sent and not yet acknowledged by the broker

  Publisher(PublisherOptions options, AcquisitionHost& host, Statistics statistics);
  ~Publisher() override;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Each kept on disk when it returns, unless the disk refuses it (then in memory, and told).
  void scanClosed(const ClosedScan& scan) override;
  void alarmJournaled(const AlarmEvent& event) override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Link { Down, Connecting, Up };

  void keep(std::string record);
  void run();
  void waitForWork(Clock::time_point until);
  void serveClient(const SocketEvents& events);
  void takeNewScans();
  void sendQueued();
  void openStoreLate();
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
  void sendWhatWaits();
  void sayOffline();
  std::string reasonOf(int code) const;
  std::string tlsReason() const;
  void tellQueue();
  void tellDiskRefusal(const Outbox::Status& status);
  void tellDropped(const Outbox::Status& status);
  std::string waitingText() const;

  static void onConnect(mosquitto* client, void* self, int code);
  static void onDisconnect(mosquitto* client, void* self, int code);
  static void onPublish(mosquitto* client, void* self, int id);
  static void onLog(mosquitto* client, void* self, int level, const char* text);

  PublisherOptions options_;
  AcquisitionHost& host_;
  Statistics statistics_;
  Wake wake_;  // any thread: something was kept, or the publisher stops
  Outbox outbox_;
  std::atomic<bool> stopping_{false};
  HourCounter hours_;  // the thread that tells of scans; the destructor's once the line has stopped

  // The publisher's thread only, from here on.
  SocketWaiter socketWaiter_;
  mosquitto* client_ = nullptr;
  Link link_ = Link::Down;
  std::optional<std::string> lostBecause_;  // set by a callback, acted on after it
  bool connected_ = false;                  // likewise
  std::string lastLogError_;
  bool hostNameRefused_ = false;  // the library's TLS check of the broker's certificate, this attempt
  std::error_code handshakeError_;  // what the TLS handshake's first write met, taken off the socket
  int statusId_ = 0;              // the message id of "offline" until the broker acknowledges it
  std::map<int, std::uint64_t> inFlight_;  // message id -> sequence
  std::set<std::uint64_t> inFlightSequences_;
  std::uint64_t nextToSend_ = 1;
  std::uint64_t newestSeen_ = 0;  // the scans up to this one have had their points published, or missed it
  std::uint64_t lastSent_ = 0;
  std::uint64_t markedDelivered_ = 0;
  Clock::time_point connectStarted_, nextAttempt_, nextStats_, nextMark_, nextStoreAttempt_;
  bool downTold_ = false;
  Clock::time_point upSince_;
  bool recoveryPending_ = false;  // told once the connection has lasted
  Outbox::Status told_;        // what the notices have said of the queue
  bool heldDropTold_ = false;  // once for each time the disk refuses
  bool dropTold_ = false;      // of the store's capacity, once until it has been emptied

  std::thread thread_;  // last: it starts once everything it uses is in place
};

// Publishing as 数据发布 asks for it: nothing when it names no broker, or when its settings are
// refused, which is told through the host. The program attaches it to the line. `recordsHeld` as in
// PublisherOptions.
std::unique_ptr<Publisher> publisherFor(const PublishingSettingsValues& settings, AcquisitionHost& host,
                                        Publisher::Statistics statistics,
                                        std::atomic<std::size_t>* recordsHeld = nullptr);

// The line's counters and its concentrators, as the publisher reads them; `state` outlives the publisher.
Publisher::Statistics countersOf(const AcquisitionState& state);

}  // namespace velmora
