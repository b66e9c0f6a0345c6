// Publishing measured on its own, for line_bench: velmora's Publisher against a bare libmosquitto client
// sending the same messages at the same pace, and a day's backlog drained to a broker with a subscriber.
//   publish_pace bare PORT SCANS PACE_MS      the reference: connects, then per scan the 72 retained point
//                                             messages at QoS 0 and the scan at QoS 1, on its network thread
//   publish_pace velmora PORT SCANS PACE_MS [LINE]   the same scans handed to a Publisher as the poll
//                                             worker hands them, as line LINE (L1), its queue in ./publish-queue
//   publish_pace fill SCANS                   SCANS scans into ./publish-queue with no broker to take them
//   publish_pace drain PORT SCANS             a Publisher started on that queue: seconds until a subscriber
//                                             on bench/L1/scan has heard every one of them
// bare and velmora print the CPU time of the whole process per scan in microseconds, counted from the
// first scan to one pace after the last; 4 x 18 points.
#include <mosquitto.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "line/reading_grid.h"
#include "publishing/messages.h"
#include "publishing/publisher.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_subscriber.h"
#include "support/recording_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::PointStatus;

constexpr int kPerConcentrator = 18;
constexpr int kPoints = 4 * kPerConcentrator;
constexpr auto kDayAgo = std::chrono::hours(24);
constexpr auto kScanPeriod = std::chrono::milliseconds(900);

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Scans of a line as velmora-sim makes them: values drifting by tenths, every 7th point high and every
// 11th silent.
class Scans {
 public:
  // Stamped `now` by default; from a day ago at the fastest pace for a backlog.
  velmora::ClosedScan next(std::optional<std::chrono::system_clock::time_point> at = std::nullopt) {
    for (int index = 0; index < kPoints; ++index) {
      const auto i = static_cast<std::size_t>(index);
      if (index % 11 == 10) {
        values_[i] = std::numeric_limits<float>::quiet_NaN();
        statuses_[i] = PointStatus::Silent;
        continue;
      }
      const float drift = static_cast<float>(static_cast<int>(random_() % 3) - 1) / 10;
      values_[i] = (index % 7 == 6 ? 34.0f : 21.5f) + drift;
      statuses_[i] = index % 7 == 6 ? PointStatus::High : PointStatus::Normal;
    }
    return {at.value_or(std::chrono::system_clock::now()), kPerConcentrator, values_, statuses_};
  }

 private:
  std::minstd_rand random_{2024};
  std::vector<float> values_ = std::vector<float>(kPoints);
  std::vector<PointStatus> statuses_ = std::vector<PointStatus>(kPoints);
};

std::chrono::system_clock::time_point backlogTime(int scan) {
  return std::chrono::system_clock::now() - kDayAgo + scan * kScanPeriod;
}

velmora::PublisherOptions options(int port, const std::string& line = "L1") {
  std::string why;
  auto made = velmora::publisherOptions({"127.0.0.1", std::to_string(port), "bench", line, "", "", "", ""}, why);
  if (!made) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(2);
  }
  return std::move(*made);
}

auto noCounters() {
  return [] { return std::pair{velmora::LineStats{}, 4}; };
}

// Calls `publish` once per pace for `scans` scans; the CPU time from the first to one pace after the last.
template <typename Publish>
double cpuPerScan(int scans, std::chrono::milliseconds pace, Publish publish) {
  const double before = cpuSeconds();
  auto next = Clock::now();
  for (int scan = 0; scan < scans; ++scan, next += pace) {
    std::this_thread::sleep_until(next);
    publish();
  }
  std::this_thread::sleep_until(next);
  return (cpuSeconds() - before) / scans;
}

int bare(int port, int scans, std::chrono::milliseconds pace) {
  velmora::testing::initMosquittoLibrary();
  mosquitto* client = mosquitto_new("bench-bare", true, nullptr);
  if (!client || mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "the bare client did not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(pace);  // connected, as the Publisher is by then
  Scans made;
  const auto send = [client](const std::string& topic, const std::string& payload, int qos, bool retain) {
    mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  };
  const double perScan = cpuPerScan(scans, pace, [&] {
    const velmora::ScanCopy scan = velmora::ScanCopy::of(made.next());
    for (std::size_t index = 0; index < scan.values.size(); ++index)
      send("bench/bare/point/" + velmora::pointLabel(static_cast<int>(index), scan.pointCount),
           velmora::pointPayload(scan, index), 0, true);
    send("bench/bare/scan", velmora::scanPayload(scan), 1, false);
  });
  std::printf("%.1f\n", perScan * 1e6);
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  return 0;
}

int publisher(int port, int scans, std::chrono::milliseconds pace, const std::string& line) {
  velmora::testing::RecordingHost host;
  velmora::Publisher publisher(options(port, line), host, noCounters());
  std::this_thread::sleep_for(pace);  // connected
  Scans made;
  const double perScan = cpuPerScan(scans, pace, [&] { publisher.scanClosed(made.next()); });
  std::printf("%.1f\n", perScan * 1e6);
  return 0;
}

int fill(int scans) {
  velmora::testing::RecordingHost host;
  auto away = options(velmora::testing::freeLoopbackPort());
  away.retryPeriod = std::chrono::hours(1);
  velmora::Publisher publisher(std::move(away), host, noCounters());
  Scans made;
  for (int scan = 0; scan < scans; ++scan) publisher.scanClosed(made.next(backlogTime(scan)));
  return 0;
}

// Every scan heard once at least, told apart by its epoch_ms.
class ScanCounter {
 public:
  explicit ScanCounter(int port) : client_(mosquitto_new("bench-historian", true, this)) {
    mosquitto_connect_callback_set(client_, [](mosquitto* client, void*, int) {
      mosquitto_subscribe(client, nullptr, "bench/L1/scan", 1);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<ScanCounter*>(self)->update([](ScanCounter& counter) { counter.subscribed_ = true; });
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* message) {
      const std::string_view payload(static_cast<const char*>(message->payload),
                                     static_cast<std::size_t>(message->payloadlen));
      const auto at = payload.find("\"epoch_ms\":");
      if (at == std::string_view::npos) return;
      const long long epochMs = std::strtoll(payload.data() + at + 11, nullptr, 10);
      static_cast<ScanCounter*>(self)->update([&](ScanCounter& counter) { counter.heard_.insert(epochMs); });
    });
    mosquitto_connect(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
  }
  ~ScanCounter() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  ScanCounter(const ScanCounter&) = delete;
  ScanCounter& operator=(const ScanCounter&) = delete;

  bool waitUntilSubscribed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; });
  }
  bool waitForScans(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return heard_.size() >= count; });
  }
  std::size_t heard() {
    std::lock_guard lock(mutex_);
    return heard_.size();
  }

 private:
  template <typename Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex_);
      change(*this);
    }
    changed_.notify_all();
  }

  mosquitto* client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;
  std::unordered_set<long long> heard_;
};

int drain(int port, int scans) {
  velmora::testing::initMosquittoLibrary();
  ScanCounter historian(port);
  if (!historian.waitUntilSubscribed()) {
    std::fprintf(stderr, "the subscriber did not subscribe\n");
    return 1;
  }
  velmora::testing::RecordingHost host;
  const auto start = Clock::now();
  velmora::Publisher publisher(options(port), host, noCounters());
  const bool all = historian.waitForScans(static_cast<std::size_t>(scans), std::chrono::seconds(300));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!all) std::fprintf(stderr, "only %zu of %d scans arrived\n", historian.heard(), scans);
  std::printf("%.2f\n", all ? seconds : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto number = [&](int at) { return argc > at ? std::atoi(argv[at]) : 0; };
  if (mode == "bare" && argc == 5) return bare(number(2), number(3), std::chrono::milliseconds(number(4)));
  if (mode == "velmora" && (argc == 5 || argc == 6))
    return publisher(number(2), number(3), std::chrono::milliseconds(number(4)), argc == 6 ? argv[5] : "L1");
  if (mode == "fill" && argc == 3) return fill(number(2));
  if (mode == "drain" && argc == 4) return drain(number(2), number(3));
  std::fprintf(stderr, "usage: publish_pace bare PORT SCANS PACE_MS | velmora PORT SCANS PACE_MS [LINE] | fill SCANS | "
                       "drain PORT SCANS\n");
  return 2;
}
