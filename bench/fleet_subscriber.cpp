// The subscriber of scripts/fleet: on `#` at a broker on loopback for a while, then what it heard.
//   fleet_subscriber PORT SECONDS
// Retained messages handed over at subscription are left out: only what the lines sent meanwhile
// counts. A scan's latency is its arrival less its payload's epoch_ms (whole milliseconds).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/mqtt_subscriber.h"

namespace {

using velmora::testing::ReceivedMessage;
using Json = nlohmann::json;

// The line of `<prefix>/<line>/<kind>` when its last level is `kind`.
std::string lineOf(const std::string& topic, const std::string& kind) {
  const std::string tail = "/" + kind;
  // The length test comes first because the subtraction after it would wrap on a shorter topic.
  // With kind "scan", "site/L1/scan" loses "/scan" and leaves "site/L1", which gives "L1"; a topic
  // ending otherwise gives "".
  if (topic.size() <= tail.size() || topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) return "";
  const std::string head = topic.substr(0, topic.size() - tail.size());
  // Where the head has no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole head is
  // the line.
  return head.substr(head.rfind('/') + 1);
}

// Sorts its own copy, so the caller's order stays. The index is cut down to a whole rank, without
// interpolation: for 50 values and q = 0.99, 48.51 takes index 48. `q` must lie in 0 to 1; no
// values give 0.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

void printSpread(const char* what, const std::vector<double>& values) {
  std::printf("%-28s median %8.1f  p99 %8.1f  max %8.1f  (%zu)\n", what, quantile(values, 0.5), quantile(values, 0.99),
              quantile(values, 1), values.size());
}

struct Heard {
  std::size_t messages = 0;
  std::size_t bytes = 0;  // topic and payload
  std::vector<double> latencyMs;
  std::map<std::string, double> scansPerLine;
  std::map<std::string, Json> lastStats;
};

Heard tally(const std::vector<ReceivedMessage>& messages, std::chrono::system_clock::time_point from) {
  Heard heard;
  for (const ReceivedMessage& message : messages) {
    // Messages from before `from` would swell the rates, which are divided by the seconds slept
    // after it.
    if (message.retained || message.receivedAt < from) continue;
    ++heard.messages;
    heard.bytes += message.topic.size() + message.payload.size();
    if (const std::string line = lineOf(message.topic, "scan"); !line.empty()) {
      // The difference holds only where sender and subscriber read the same wall clock, hence
      // system_clock and not a steady one.
      const auto sent = Json::parse(message.payload)["epoch_ms"].get<double>();
      heard.latencyMs.push_back(
          std::chrono::duration<double, std::milli>(message.receivedAt.time_since_epoch()).count() - sent);
      ++heard.scansPerLine[line];
    } else if (const std::string statsLine = lineOf(message.topic, "stats"); !statsLine.empty()) {
      // Each stats message replaces the line's previous one: its counters are running totals, so
      // adding them up would count requests repeatedly.
      heard.lastStats[statsLine] = Json::parse(message.payload);
    }
  }
  return heard;
}

// The lines' own counters, as their last stats told them: did the serial side keep up?
void printLineCounters(const std::map<std::string, Json>& lastStats) {
  std::uint64_t requests = 0, noReply = 0, damaged = 0;
  for (const auto& [line, stats] : lastStats)
    for (const Json& one : stats["concentrators"]) {
      requests += one["requests"].get<std::uint64_t>();
      noReply += one["no_reply"].get<std::uint64_t>();
      damaged += one["damaged"].get<std::uint64_t>();
    }
  std::printf("%-28s %zu lines: %llu requests since start, %llu without reply, %llu damaged\n",
              "lines' own counters", lastStats.size(), static_cast<unsigned long long>(requests),
              static_cast<unsigned long long>(noReply), static_cast<unsigned long long>(damaged));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: fleet_subscriber PORT SECONDS\n", stderr);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  // atoi gives 0 for text that is no number; the floor of 1 keeps the later divisions by `seconds`
  // from dividing by zero.
  const int seconds = std::max(1, std::atoi(argv[2]));
  velmora::testing::MqttSubscriber subscriber(port, {"fleet-subscriber", "#", true});
  if (!subscriber.waitUntilSubscribed()) {
    std::fprintf(stderr, "fleet_subscriber: no subscription at 127.0.0.1:%d\n", port);
    return 1;
  }
  // Taken only once the subscription stands, so the time spent connecting is not part of the
  // window.
  const auto from = std::chrono::system_clock::now();
  const std::clock_t cpuBefore = std::clock();  // every thread of the process
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Read before tally, whose JSON parsing would otherwise count as receiving. 0.5 s of processor
  // time over 10 s gives 5 %; several busy threads can exceed 100 %.
  const double cpuShare = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC / seconds * 100;
  const Heard heard = tally(subscriber.messages(), from);

  std::printf("%-28s %zu in %d s: %.1f /s\n", "messages received", heard.messages, seconds,
              static_cast<double>(heard.messages) / seconds);
  std::printf("%-28s %zu in %d s: %.1f KiB/s (topic + payload)\n", "bytes received", heard.bytes, seconds,
              static_cast<double>(heard.bytes) / 1024 / seconds);
  printSpread("scan latency, ms", heard.latencyMs);
  // A line without a scan has no entry and does not lower the median; the count in brackets tells
  // how many lines were heard.
  std::vector<double> perLine;
  for (const auto& [line, count] : heard.scansPerLine) perLine.push_back(count);
  printSpread("scans per line", perLine);
  printLineCounters(heard.lastStats);
  std::printf("%-28s %.2f %% of one core while receiving\n", "subscriber CPU", cpuShare);
  return 0;
}
